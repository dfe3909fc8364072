#!/usr/bin/env bash
# MCP round trips through the official SDK client (npm @modelcontextprotocol/sdk): tools/call
# tarv_status against ping on the same `tarv mcp` process in the same run.
# Last line:
#   mcp: <n> calls/s (ping: <m>/s)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench mcp}"
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/tarv-bench-mcp.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export TARV_DATA_DIR="$work/data"
mkdir -p "$TARV_DATA_DIR"
out="$(timeout 120 node "$root/tests/interop/mcp_client.mjs" bench "${MCP_BENCH_SECONDS:-3}" "$build/src/cli/tarv" mcp)"
node -e '
const r = JSON.parse(process.argv[1]);
console.log(`mcp: ${Math.round(r.calls)} calls/s (ping: ${Math.round(r.pings)}/s)`);' "$out"
