#include "platform/installer_package.h"

namespace koc::platform {

// The name Debian's tools give the package: <package>_<version>_<architecture>.deb.
QString installerFileNamePattern() { return QStringLiteral(KOC_PACKAGE_NAME "_%1_" KOC_PACKAGE_ARCH ".deb"); }

}  // namespace koc::platform
