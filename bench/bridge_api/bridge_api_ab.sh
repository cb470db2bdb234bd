#!/usr/bin/env bash
# Two builds of the bridge side by side under the same load: wrk POSTs one request body to
# /api/createPage of build A's and build B's bridge_api_server (each with its page double
# answering at once), in alternating order round by round, with the load average per round.
#   bench/bridge_api/bridge_api_ab.sh <bench build A> <bench build B> [body file] [rounds]
# The body file is the corpus (default: a small createPage body); BENCH_SECONDS sets each run.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
a="${1:?bench build dir A}"
b="${2:?bench build dir B}"
body="${3:-}"
rounds="${4:-6}"
secs="${BENCH_SECONDS:-3}"
if [[ -z "$body" ]]; then
  body="$(mktemp)"
  printf '%s' '{"code":"<div class=\"card\">hello</div>"}' >"$body"
fi
export BODY_FILE="$body"

start() {  # build dir -> "pid port"
  local out pid word http mcp
  out="$(mktemp -u)"
  mkfifo "$out"
  "$1/bench/bridge_api_server" >"$out" 2>/dev/null &
  pid=$!
  read -r word http mcp <"$out"
  rm -f "$out"
  [[ "$word" == ready ]] || { echo "bridge_api_server of $1 did not start" >&2; exit 1; }
  echo "$pid $http"
}
read -r pid_a port_a < <(start "$a")
read -r pid_b port_b < <(start "$b")
trap 'kill "$pid_a" "$pid_b" 2>/dev/null || true; wait 2>/dev/null || true' EXIT

run() {  # port -> "req/s p50ms p99ms"
  wrk -t2 -c16 -d"${secs}"s -s "$here/wrk_post.lua" "http://127.0.0.1:$1/api/createPage" | tail -1 |
    /usr/bin/python3 -c 'import json,sys; r=json.loads(sys.stdin.read()); print(r["requestsPerSec"], r["p50ms"], r["p99ms"], r["errors"])'
}
run "$port_a" >/dev/null  # warm-up
run "$port_b" >/dev/null

echo "body: $body ($(wc -c <"$body") bytes), wrk -t2 -c16 -d${secs}s, rounds: $rounds"
printf '%-6s %-4s %12s %9s %9s %7s   %s\n' round side "req/s" "p50 ms" "p99 ms" errors loadavg
ratios=()
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then order="A B"; else order="B A"; fi
  declare -A rps=()
  for side in $order; do
    port=$([[ $side == A ]] && echo "$port_a" || echo "$port_b")
    read -r q p50 p99 err < <(run "$port")
    rps[$side]=$q
    printf '%-6s %-4s %12s %9s %9s %7s   %s\n' "$r" "$side" "$q" "$p50" "$p99" "$err" "$(cut -d' ' -f1-3 /proc/loadavg)"
  done
  ratios+=("$(/usr/bin/python3 -c "print(${rps[B]} / ${rps[A]})")")
done
printf 'B/A req/s per round: %s\n' "${ratios[*]}"
/usr/bin/python3 -c "import statistics,sys; print('median B/A req/s: %.3f' % statistics.median(map(float, sys.argv[1:])))" "${ratios[@]}"
