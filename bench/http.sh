#!/usr/bin/env bash
# Request throughput of fontdock's servers, measured with wrk over keep-alive
# connections: the version route over HTTP and HTTPS, and a cross-origin preflight.
#   bench/http.sh [build-dir] [seconds]
set -euo pipefail
build=${1:-build-bench}
secs=${2:-5}
bin=$(cd "$build" && pwd)/src/fontdock
command -v wrk >/dev/null || { echo "wrk is missing: run make bench" >&2; exit 1; }
dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$dir"' EXIT
mkdir -p "$dir/bin" "$dir/ssl"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -keyout "$dir/ssl/fontdock.key" -out "$dir/ssl/fontdock.crt" 2>/dev/null
http_port=${HTTP_PORT:-28062}
https_port=${HTTPS_PORT:-28262}
(cd "$dir/bin" && exec "$bin" -p "$http_port" -s "$https_port") &
pid=$!
for _ in $(seq 100); do
  curl -sk -o /dev/null "https://127.0.0.1:$https_port/" && break
  sleep 0.1
done
run() {  # run <label> <wrk args...>
  local rps
  rps=$(wrk -t2 -c32 -d"${secs}s" "${@:2}" | awk '/Requests\/sec/ {print $2}')
  printf '%-40s %12s requests/s\n' "$1" "$rps"
}
echo "fontdock $(nproc) cores, wrk 2 threads, 32 connections, ${secs}s each"
run "GET /current-version (http)" "http://127.0.0.1:$http_port/current-version"
run "GET /current-version (https)" "https://127.0.0.1:$https_port/current-version"
run "OPTIONS preflight, allowed origin (http)" -H "Origin: https://app.vellox.design" \
  -H "Access-Control-Request-Private-Network: true" -s /dev/stdin "http://127.0.0.1:$http_port/upload-font" <<'LUA'
wrk.method = "OPTIONS"
LUA
run "GET /nowhere, 404 (http)" "http://127.0.0.1:$http_port/nowhere"
echo "app.log: $(wc -l < "$dir/app.log") lines"
