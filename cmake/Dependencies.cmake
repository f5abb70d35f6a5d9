# Third-party libraries outside Qt, each as an imported target with a version floor.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavcodec>=59 libavutil>=57 libswscale>=6 libswresample>=4)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse>=16)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb>=1.14)
# The clipboard's selection as a Wayland compositor holds it, on the windows' own connection.
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client>=1.20)
# The mount that serves device files to other programs before their bytes are here.
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3>=3.10)

# Debian ships mbedTLS without a pkg-config file.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIB mbedtls REQUIRED)
find_library(MBEDX509_LIB mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIB mbedcrypto REQUIRED)
file(STRINGS "${MBEDTLS_INCLUDE_DIR}/mbedtls/version.h" _mbedtls_ver REGEX "#define MBEDTLS_VERSION_STRING ")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" MBEDTLS_VERSION "${_mbedtls_ver}")
if(MBEDTLS_VERSION VERSION_LESS 2.28 OR MBEDTLS_VERSION VERSION_GREATER_EQUAL 3.0)
  message(FATAL_ERROR "mbedTLS 2.28.x is required, found ${MBEDTLS_VERSION}")
endif()
add_library(koc::mbedtls INTERFACE IMPORTED)
target_include_directories(koc::mbedtls INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(koc::mbedtls INTERFACE ${MBEDTLS_LIB} ${MBEDX509_LIB} ${MBEDCRYPTO_LIB})

# Bulk SHA-256 of file contents (the TLS connections stay on mbedTLS).
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)

find_package(Threads REQUIRED)
