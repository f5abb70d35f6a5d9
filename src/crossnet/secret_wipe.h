#pragma once
// Overwriting secrets before their memory is released.
//
// Qt arrays are implicitly shared: writing through data() first detaches, so a shared array
// would have only its fresh copy zeroed while the original bytes live on in the other owner.
// A secret therefore gets a buffer of its own where it enters (a deep copy), and the helpers
// assert that they are handed the only owner. Copies made inside Qt (network buffers, JSON
// documents) are out of reach and are not covered.

#include <QByteArray>
#include <QList>
#include <QString>

namespace koc {

// Overwrites the whole array with zero bytes, then clears it. The array must not be shared.
void wipeSecret(QByteArray& bytes);
// Overwrites the whole text with NUL characters, then clears it. The text must not be shared.
void wipeSecret(QString& text);
// Overwrites the bytes with zeros but keeps the length (a receive buffer that is reused).
void zeroSecret(QByteArray& bytes);

// Wipes every array of `parts` that owns its bytes, then clears the list. A part that still
// shares its bytes (QByteArray::split hands back the whole array when there is no separator)
// is left to the wipe of the array it shares them with.
void wipeSecretParts(QList<QByteArray>& parts);

// `bytes` itself when it is the only owner, else a copy that is: for arrays handed over by Qt
// (a socket's or a reply's readAll) that are about to hold a secret.
QByteArray takeOwned(QByteArray&& bytes);

// A copy that owns its bytes, for a secret entering from a shared array.
inline QByteArray ownedCopy(const QByteArray& bytes) { return QByteArray(bytes.constData(), bytes.size()); }
inline QString ownedCopy(const QString& text) { return QString(text.constData(), text.size()); }

}  // namespace koc
