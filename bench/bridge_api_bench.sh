#!/usr/bin/env bash
# The bridge under load, in one run: wrk POSTs to one API route, and MCP tools/call
# round trips from the official SDK client, with a page that answers at once; plus
# the plain WebSocket echo round trip as the reference.
#   bench/bridge_api_bench.sh [bench build dir]   (after `make bench`)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-bench}"
bin="$build/local-mcp-server/mcpbridge"
peer="$build/bench/bridge_page_peer"
sdk="$root/tests/local-mcp-server/mcp-client"
secs="${BENCH_SECONDS:-5}"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http=$(free_port); mcp=$(free_port)
home=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$home"; }
trap cleanup EXIT

HOME="$home" "$bin" start --httpPort="$http" --httpsPort=0 --mcpPort="$mcp" --log=std 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do (echo >"/dev/tcp/127.0.0.1/$http") 2>/dev/null && break; sleep 0.05; done
coproc PEER { "$peer" "$http" bench-doc; }
pids+=($PEER_PID)
read -r ready <&"${PEER[0]}"
[[ "$ready" == ready ]] || { echo "page peer failed" >&2; exit 1; }

echo "bridge API and MCP round trips (${secs}s each, page answers at once)"
printf '%-40s %s\n' "wrk POST /api/createPage c=1" \
  "$(wrk -t1 -c1 -d"${secs}"s -s "$root/bench/wrk_post.lua" "http://127.0.0.1:$http/api/createPage" | tail -1)"
printf '%-40s %s\n' "wrk POST /api/createPage c=16" \
  "$(wrk -t2 -c16 -d"${secs}"s -s "$root/bench/wrk_post.lua" "http://127.0.0.1:$http/api/createPage" | tail -1)"
printf '%-40s %s\n' "MCP tools/call createPage, 1 client" \
  "$(node "$root/bench/mcp_tool_calls.mjs" "$sdk" "http://127.0.0.1:$mcp/mcp" 1 "$secs")"
printf '%-40s %s\n' "MCP tools/call createPage, 8 clients" \
  "$(node "$root/bench/mcp_tool_calls.mjs" "$sdk" "http://127.0.0.1:$mcp/mcp" 8 "$secs")"
