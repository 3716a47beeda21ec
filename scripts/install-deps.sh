#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Fiscora needs.
# Returns at once when all of them are present.
set -euo pipefail

PACKAGES=(
  build-essential clang cmake ninja-build pkg-config git
  qt6-base-dev libqt6opengl6-dev qt6-charts-dev qtkeychain-qt6-dev
  libmupdf-dev libmujs-dev libgumbo-dev libopenjp2-7-dev libjbig2dec0-dev
  libjpeg-dev libharfbuzz-dev libfreetype-dev zlib1g-dev
  libxlsxwriter-dev libhpdf-dev libboost-json1.81-dev libssl-dev
  libcurl4-openssl-dev libgmime-3.0-dev libarchive-dev libuchardet-dev libzstd-dev libbrotli-dev
  libcpp-httplib-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev unar 7zip zip
  dbus dbus-x11 gnome-keyring xvfb xauth fonts-noto-color-emoji fonts-dejavu-core
  fonts-liberation2 fonts-urw-base35 poppler-utils python3-openpyxl python3-reportlab python3-xlsxwriter
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
