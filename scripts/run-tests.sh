#!/usr/bin/env bash
# Runs every test with ctest. The tests that use the Secret Service talk to a
# private D-Bus session whose keyring lives in a throw-away folder, so no test
# ever touches the user's own keyring.
set -euo pipefail
build_dir=${1:-build}
jobs=${2:-$(nproc)}
export QT_QPA_PLATFORM=offscreen
keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
cd "$build_dir"
dbus-run-session -- bash -c '
  printf "fiscora-test" | XDG_DATA_HOME="$1" gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  ctest --output-on-failure --timeout 300 -j "$0"
' "$jobs" "$keyring_home"
