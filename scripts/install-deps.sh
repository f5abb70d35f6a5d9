#!/usr/bin/env bash
# Installs the Debian 12 packages that building, the demo and the tests need; with --demo only
# those that building and running the client and the device simulator need (no test tools, no
# node packages). Idempotent: only missing packages are installed. Runs as root or through sudo.
#   scripts/install-deps.sh [--demo]
set -euo pipefail

PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config git ccache
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qt6-shadertools-dev qt6-base-private-dev qt6-tools-dev-tools libgl-dev libxkbcommon-dev
  libavcodec-dev libavutil-dev libswscale-dev libswresample-dev libavformat-dev
  libmbedtls-dev libssl-dev libpulse-dev libxcb1-dev libwayland-dev libusrsctp-dev libfuse3-dev
  # run time: QML imports, Qt's own texts and plugins, software OpenGL, the interface's Chinese
  # font, the opener of links and downloaded updates, the user-space mount that serves device
  # files
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-window qml6-module-qtquick-layouts qml6-module-qtquick-dialogs
  qml6-module-qtqml-workerscript qml6-module-qtqml qml6-module-qtqml-models
  qml6-module-qtquick-shapes qml6-module-qt-labs-platform qml6-module-qt-labs-folderlistmodel
  qt6-qpa-plugins libqt6opengl6 libqt6svg6 qt6-translations-l10n libgl1-mesa-dri fonts-noto-cjk
  xdg-utils fuse3
)
TEST_PACKAGES=(
  # the Debian package of the client (cpack -G DEB, dependencies from shlibdeps) and the
  # checker its test runs on it
  dpkg-dev file lintian
  # tests and tools
  libgtest-dev libgmock-dev libbenchmark-dev qml6-module-qttest xvfb xauth xdotool xclip
  pulseaudio pulseaudio-utils ffmpeg openssl fonts-dejavu-core fonts-material-design-icons-iconfont
  clang libclang-rt-14-dev mesa-utils
  # a Wayland session for the start-up and clipboard tests: a compositor (without a screen, or
  # with a seat on an X server), Qt's platform, and another program's copy and paste
  weston qt6-wayland wl-clipboard
)

demo_only=0
[ "${1:-}" = "--demo" ] && demo_only=1
if [ "$demo_only" -eq 0 ]; then
  PACKAGES+=("${TEST_PACKAGES[@]}")
  # The independent WebRTC peer of the data-channel tests: node (Debian's where none is
  # installed) and the npm packages locked under tests/crossnet/peer.
  command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs npm)
fi

install_test_peer() {
  [ "$demo_only" -eq 1 ] && return 0
  local peer
  peer="$(dirname "$0")/../tests/crossnet/peer"
  [ "$peer/node_modules/.package-lock.json" -nt "$peer/package-lock.json" ] && return 0
  (cd "$peer" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null) ||
    { echo "install-deps: npm ci in tests/crossnet/peer failed" >&2; exit 1; }
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  install_test_peer
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO="sudo"; else
    echo "install-deps: missing packages (${missing[*]}) and not root; run as root or install sudo" >&2
    exit 1
  fi
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || { echo "install-deps: apt-get update failed" >&2; exit 1; }
unavailable=()
for p in "${missing[@]}"; do
  apt-cache show "$p" >/dev/null 2>&1 || unavailable+=("$p")
done
if [ ${#unavailable[@]} -gt 0 ]; then
  echo "install-deps: not available from the configured apt sources: ${unavailable[*]}" >&2
  exit 1
fi
if ! $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  echo "install-deps: could not install: ${missing[*]}" >&2
  exit 1
fi
install_test_peer
