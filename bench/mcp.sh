#!/usr/bin/env bash
# MCP round trips through the official SDK client (npm @modelcontextprotocol/sdk): tools/call
# tarv_status against ping on the same server process in the same run. The server is
# `tarv mcp` when this build has it, else mcp_node (the same server over the in-process core).
# Last line:
#   mcp: <n> calls/s (ping: <m>/s)
set -euo pipefail
build="${TARV_BUILD_DIR:?run through ./scripts/bench mcp}"
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/tarv-bench-mcp.XXXXXX")"
trap 'rm -rf "$work"' EXIT
export TARV_DATA_DIR="$work/data"
mkdir -p "$TARV_DATA_DIR"
server=("$build/tools/mcp_node/mcp_node" "$TARV_DATA_DIR")
if [ -x "$build/src/cli/tarv" ] && printf '' | timeout 10 "$build/src/cli/tarv" mcp >/dev/null 2>&1; then
  server=("$build/src/cli/tarv" mcp)
fi
echo "server: ${server[*]}" >&2
out="$(timeout 120 node "$root/tests/interop/mcp_client.mjs" bench "${MCP_BENCH_SECONDS:-3}" "${server[@]}")"
node -e '
const r = JSON.parse(process.argv[1]);
console.log(`mcp: ${Math.round(r.calls)} calls/s (ping: ${Math.round(r.pings)}/s)`);' "$out"
