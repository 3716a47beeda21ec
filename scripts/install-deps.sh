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
  libgtest-dev libgmock-dev libbenchmark-dev unar 7zip zip dovecot-imapd
  dbus dbus-x11 gnome-keyring xvfb xauth fonts-noto-color-emoji fonts-dejavu-core
  fonts-liberation2 fonts-urw-base35 poppler-utils python3-openpyxl python3-reportlab python3-xlsxwriter
)

# The OpenID provider of the sign-in tests runs on the machine's Node.js; Debian's
# nodejs only when there is none (never Debian's npm, which conflicts with it).
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)

# The provider's own packages, pinned by the committed lock file.
install_node_peers() {
  local peer_dir
  peer_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/peers/oidc" && pwd)"
  if [ ! -d "$peer_dir/node_modules/oidc-provider" ]; then
    if command -v npm >/dev/null 2>&1; then
      (cd "$peer_dir" && npm ci --no-audit --no-fund --ignore-scripts)
    else
      echo "npm is missing: the OpenID provider tests will be skipped" >&2
    fi
  fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  install_node_peers
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
install_node_peers
