#include "session/secret.h"

#include <mbedtls/platform_util.h>

namespace koc::session {

void wipeBytes(void* data, std::size_t size) {
    if (data && size) mbedtls_platform_zeroize(data, size);
}

SecretString& SecretString::operator=(const SecretString& other) {
    if (this != &other) assign(other.view());
    return *this;
}

SecretString& SecretString::operator=(std::string_view text) {
    assign(text);
    return *this;
}

void SecretString::assign(std::string_view text) {
    // Build the new value first: `text` may point into our own buffer.
    std::string next;
    next.reserve(text.size());
    next.assign(text);
    clear();
    text_.swap(next);
}

void SecretString::clear() {
    // Wipe the whole capacity: a shorter value may have left older bytes behind it.
    wipeBytes(text_.data(), text_.capacity());
    text_.clear();
}

}  // namespace koc::session
