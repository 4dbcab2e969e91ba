#!/usr/bin/env bash
# Installs the tools the test suite drives from outside: the official MCP
# client (npm package, exact version pinned by tests/mcp/client's lock file).
# Idempotent: npm ci runs only when node_modules does not match the lock file.
set -euo pipefail
cd "$(dirname "$0")"

client=mcp/client
if ! command -v npm >/dev/null 2>&1; then
  echo "setup-tools: npm not found; the MCP client test will be skipped" >&2
  exit 0
fi
stamp="$client/node_modules/.quorix-lock-sha256"
want=$(sha256sum "$client/package-lock.json" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] &&
   [ -f "$client/node_modules/@modelcontextprotocol/sdk/package.json" ]; then
  exit 0
fi
(cd "$client" && npm ci --no-audit --no-fund --loglevel=error)
echo "$want" > "$stamp"
