// Feeds arbitrary ID tokens and key sets to the sign-in's token check, and arbitrary text to
// its base64url decoder, checking that a decoded text encodes back to itself. Input layout:
// first two bytes = token length n (little endian), next n bytes = token, rest = key set.
#include <QByteArray>
#include <cstddef>
#include <cstdint>

#include "crossnet/id_token_check.h"

namespace {

void require(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t n = std::min<std::size_t>(std::size_t(data[0]) | (std::size_t(data[1]) << 8), size - 2);
    const QByteArray token(reinterpret_cast<const char*>(data) + 2, qsizetype(n));
    const QByteArray jwks(reinterpret_cast<const char*>(data) + 2 + n, qsizetype(size - 2 - n));

    const QByteArray decoded = koc::decodeBase64Url(token);
    if (!decoded.isEmpty()) {
        QByteArray bare = token;
        while (bare.endsWith('=')) bare.chop(1);
        require(decoded.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals) == bare);
    }
    koc::IdTokenExpectation expected{QStringLiteral("https://accounts.kavoro.test"), QStringLiteral("client"),
                                     QStringLiteral("nonce"), 1800000000};
    // Any answer is fine; reads past the inputs and undefined behaviour are what is looked for.
    (void)koc::checkIdToken(token, jwks, expected);
    return 0;
}
