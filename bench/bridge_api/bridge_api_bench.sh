#!/usr/bin/env bash
# The bridge under load, in one run: wrk POSTs to one API route and MCP tools/call round
# trips from the official SDK client, with a page that answers at once; then the plain
# WebSocket echo round trip of the registry benchmark as the reference.
#   bench/bridge_api/bridge_api_bench.sh [bench build dir]   (after `make bench`)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-bench}"
here="$root/bench/bridge_api"
sdk="$root/tests/local-mcp-server/mcp-client"
secs="${BENCH_SECONDS:-5}"

coproc SERVER { exec "$build/bench/bridge_api_server" 2>/dev/null; }
server_pid=$SERVER_PID
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
read -r word http mcp <&"${SERVER[0]}"
[[ "$word" == ready ]] || { echo "bridge_api_server did not start" >&2; exit 1; }

# Warm up both paths once (first connections, allocator growth) before measuring.
wrk -t1 -c4 -d1s -s "$here/wrk_post.lua" "http://127.0.0.1:$http/api/createPage" >/dev/null

echo "== bridge HTTP API and MCP endpoint, page double answering at once (${secs}s each)"
row() { printf '%-44s %s\n' "$1" "$2"; }
row "wrk POST /api/createPage, 1 connection" \
  "$(wrk -t1 -c1 -d"${secs}"s -s "$here/wrk_post.lua" "http://127.0.0.1:$http/api/createPage" | tail -1)"
row "wrk POST /api/createPage, 16 connections" \
  "$(wrk -t2 -c16 -d"${secs}"s -s "$here/wrk_post.lua" "http://127.0.0.1:$http/api/createPage" | tail -1)"
row "MCP tools/call createPage, 1 SDK client" \
  "$(node --no-warnings "$here/mcp_tool_calls.mjs" "$sdk" "http://127.0.0.1:$mcp/mcp" 1 "$secs")"
row "MCP tools/call createPage, 16 SDK clients" \
  "$(node --no-warnings "$here/mcp_tool_calls.mjs" "$sdk" "http://127.0.0.1:$mcp/mcp" 16 "$secs")"

echo "== reference: plain WebSocket echo vs the bridge's forward, same page double"
if [[ -x "$build/bench/bridge_roundtrip_bench" ]]; then
  "$build/bench/bridge_roundtrip_bench" 2>/dev/null
else
  echo "(bridge_roundtrip_bench not built)"
fi
