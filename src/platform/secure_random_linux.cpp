/*
 * Fills buffers from the kernel's getrandom, looping until the whole length is there.
 */
#include "platform/secure_random.h"

#include <sys/random.h>

#include <cerrno>

namespace koc::platform {

bool secureRandom(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        // One call may deliver fewer bytes than asked or be interrupted by a signal; both just go
        // round again.
        const ssize_t n = getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::uint32_t> secureRandom32() {
    std::uint32_t v = 0;
    if (!secureRandom(&v, sizeof v)) return std::nullopt;
    return v;
}

}  // namespace koc::platform
