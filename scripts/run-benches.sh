#!/usr/bin/env bash
# Runs every benchmark. The ones that start a worker process store a data key
# in the credential store, so all of them run under a private D-Bus session
# whose keyring lives in a throw-away folder: the user's own keyring is never
# touched.
set -euo pipefail
build_dir=${1:-build}
keyring_home=$(mktemp -d)
trap 'rm -rf "$keyring_home"' EXIT
dbus-run-session -- bash -c '
  printf "fiscora-bench" | XDG_DATA_HOME="$1" gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  export FISCORA_BENCH_PRIVATE_KEYRING=1
  for b in "$0"/bench/bench_*; do echo "== $b"; "$b" || exit 1; done
' "$build_dir" "$keyring_home"
