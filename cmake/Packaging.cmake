# The Debian package of the client: `cpack -G DEB` in the build folder writes
# kowinclient_<version>_<architecture>.deb with the program, its desktop file and its icons.
# Its library dependencies come from dpkg-shlibdeps; what the program loads at run time
# without linking it is named below: the QML modules; what Qt loads to open the window beyond
# the X platform plugin that libqt6gui6 carries (the SVG image plugin for themed icons, the X
# cursor library for themed cursors), so that an install without recommended packages starts
# as a full one does; the opener of downloaded updates and the user-space mount. Releases
# carry this file as the installer that the self-update fetches, so the package name and
# architecture reach the platform layer from here (one place).

set(KOC_PACKAGE_NAME kowinclient)
execute_process(COMMAND dpkg --print-architecture
                OUTPUT_VARIABLE KOC_PACKAGE_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT KOC_PACKAGE_ARCH)
  set(KOC_PACKAGE_ARCH amd64)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KOC_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "KoWinClient")
set(CPACK_PACKAGE_CONTACT "KoWinClient maintainers <maintainers@kowinclient.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Remote-desktop client for paired devices")
# Debian's tools want the long description in lines of at most 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "See and operate a paired device: its screen and audio, keyboard and mouse,\nclipboard text and files both ways.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_NAME ${KOC_PACKAGE_NAME})
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KOC_PACKAGE_ARCH})
set(CPACK_DEBIAN_FILE_NAME ${KOC_PACKAGE_NAME}_${PROJECT_VERSION}_${KOC_PACKAGE_ARCH}.deb)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml6-module-qtqml, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, \
qml6-module-qtquick-window, qml6-module-qtquick-layouts, qml6-module-qtquick-dialogs, \
qml6-module-qtqml-workerscript, qml6-module-qtqml-models, qml6-module-qt-labs-folderlistmodel, \
xdg-utils, fuse3, \
libqt6svg6, libxcursor1")
# Qt's own Chinese texts and a font with the Chinese interface's characters.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n, fonts-noto-cjk")
include(CPack)
