#!/usr/bin/env bash
# Runs every test with ctest. Tests that need the Secret Service run inside a
# private D-Bus session with an unlocked keyring.
set -euo pipefail
build_dir=${1:-build}
jobs=${2:-$(nproc)}
export QT_QPA_PLATFORM=offscreen
cd "$build_dir"
exec dbus-run-session -- bash -c '
  printf "fiscora-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  ctest --output-on-failure --timeout 300 -j "$0"
' "$jobs"
