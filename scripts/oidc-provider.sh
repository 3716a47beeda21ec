#!/usr/bin/env bash
# Starts the test OpenID provider on a free port of 127.0.0.1; it prints
# "LISTENING <port>" once it serves. Arguments: certificate key client_id client_secret
set -euo pipefail
peer_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../tests/peers/oidc" && pwd)"
if [ ! -d "$peer_dir/node_modules/oidc-provider" ]; then
  (cd "$peer_dir" && npm ci --no-audit --no-fund --ignore-scripts >&2)
fi
exec node "$peer_dir/provider.mjs" "$@"
