#pragma once
// Release versions are read exactly as the version gate reads a peer's version, so that the
// checker, the installer and the session agree on what "X.Y.Z" means and how it orders.

#include "session/version_gate.h"

#include <QString>
#include <optional>

namespace koc {

// The version triple of `text`; nullopt when it is not Latin-1 text or not "X.Y.Z".
[[nodiscard]] std::optional<session::VersionTriple> parseReleaseVersion(const QString& text);

}  // namespace koc
