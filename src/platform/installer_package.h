#pragma once
// The installer that a release carries for this platform, as the self-update looks for it
// among a release's assets: on Linux the Debian package that the build makes
// (`cpack -G DEB`), named after the package, the version and the architecture. It is opened
// with the desktop's package installer through shellOpen (platform/shell_open.h).

#include <QString>

namespace koc::platform {

// The installer's file name with %1 in place of the release version "X.Y.Z", e.g.
// "kowinclient_%1_amd64.deb". Any thread; no side effects.
QString installerFileNamePattern();

}  // namespace koc::platform
