/*
 * Zeroes Qt buffers in place through explicit_bzero, and makes a private copy of an array that is
 * still shared.
 */
#include "crossnet/secret_wipe.h"

#include <cstring>

namespace koc {

void zeroSecret(QByteArray& bytes) {
    if (bytes.isEmpty()) return;
    Q_ASSERT_X(bytes.isDetached(), "zeroSecret", "a shared array would keep its bytes in the other owner");
    // explicit_bzero: a store the compiler may not drop even though the bytes are freed next.
    explicit_bzero(bytes.data(), size_t(bytes.size()));
}

void wipeSecret(QByteArray& bytes) {
    zeroSecret(bytes);
    bytes.clear();
}

void wipeSecret(QString& text) {
    if (!text.isEmpty()) {
        Q_ASSERT_X(text.isDetached(), "wipeSecret", "a shared text would keep its characters in the other owner");
        // size() counts UTF-16 units, not bytes: a text of 5 units clears 10 bytes.
        explicit_bzero(text.data(), size_t(text.size()) * sizeof(QChar));
    }
    text.clear();
}

void wipeSecretParts(QList<QByteArray>& parts) {
    for (QByteArray& part : parts) {
        if (part.isDetached()) wipeSecret(part);
    }
    parts.clear();
}

QByteArray takeOwned(QByteArray&& bytes) {
    // An empty array has no bytes to protect, so it passes through without a copy even when
    // shared.
    if (bytes.isEmpty() || bytes.isDetached()) return std::move(bytes);
    return ownedCopy(bytes);
}

}  // namespace koc
