#!/usr/bin/env bash
# HTTP/2 against HTTP/1.1 on the same routes, one run on one machine: h2load
# over h2c (prior knowledge) and over h2 with TLS, wrk over HTTP/1.1, on
# /current-version and on /local-fonts with this machine's fonts in the catalogue.
#   bench/http2.sh [build-dir] [seconds]
set -euo pipefail
build=${1:-build-bench}
secs=${2:-5}
bin=$(cd "$build" && pwd)/src/fontdock
for tool in wrk h2load; do
  command -v $tool >/dev/null || { echo "$tool is missing: run make bench" >&2; exit 1; }
done
dir=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && { kill $pid 2>/dev/null; wait $pid 2>/dev/null; }; rm -rf "$dir"' EXIT
root="$dir/root"
mkdir -p "$root/bin" "$root/ssl" "$dir/mac/Library/Fonts"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -keyout "$root/ssl/fontdock.key" -out "$root/ssl/fontdock.crt" 2>/dev/null
# The machine's fonts three times over, as hard links where the file system
# allows: the catalogue keys faces by path, so this gives a few hundred faces.
for set in a b c; do
  mkdir -p "$dir/mac/Library/Fonts/$set"
  for f in /usr/share/fonts/truetype/dejavu /usr/share/fonts/truetype/inter-vf /usr/share/fonts/opentype/cantarell \
    /usr/share/fonts/opentype/noto; do
    [ -d "$f" ] || continue
    cp -rL --link "$f" "$dir/mac/Library/Fonts/$set/" 2>/dev/null || cp -rL "$f" "$dir/mac/Library/Fonts/$set/"
  done
done
# Two free ports, unless given.
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=${HTTP_PORT:-$(free_port)}
https_port=${HTTPS_PORT:-$(free_port)}
(cd "$root/bin" && FONTDOCK_MAC_ROOT="$dir/mac" NO_COLOR=1 exec "$bin" -p "$http_port" -s "$https_port") &
pid=$!
http="http://127.0.0.1:$http_port"
https="https://127.0.0.1:$https_port"
for _ in $(seq 100); do
  grep -q 'listening https' "$root/app.log" 2>/dev/null && curl -sk -o /dev/null "$https/current-version" && break
  kill -0 $pid 2>/dev/null || { echo "fontdock ended:" >&2; tail -3 "$root/app.log" >&2; exit 1; }
  sleep 0.1
done
# The start-up scan runs in the background: wait until the catalogue stops growing.
faces() { curl -s "$http/local-fonts" | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)))'; }
last=-1
for _ in $(seq 60); do
  now=$(faces)
  [ "$now" = "$last" ] && [ "$now" != 0 ] && break
  last=$now
  sleep 1
done
echo "fontdock on $(nproc) cores; $(faces) faces in the catalogue; ${secs}s per run, 2 client threads"

p99_of_log() {  # microseconds until end of response, third column of h2load's log
  awk -F'\t' '$2 >= 200 && $2 < 300 {print $3}' "$1" | sort -n |
    awk '{v[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; printf "%.2f", v[i]/1000}'
}
row() { printf '%-16s %-34s %12s %10s %s\n' "$@"; }
row route client requests/s "p99 ms" note
h2run() {  # h2run <route> <label> <url> <h2load args...>
  local log="$dir/h2load.log" out
  out=$(h2load -t2 -D "$secs" --warm-up-time=1 --log-file="$log" "${@:4}" "$3" 2>&1)
  local rps failed
  rps=$(awk '/^finished in/ {print $4}' <<<"$out")
  failed=$(awk '/^requests:/ {print $10, "failed,", $12, "errored,", $14, "timeout"}' <<<"$out")
  row "$1" "$2" "$rps" "$(p99_of_log "$log")" "$failed"
}
wrkrun() {  # wrkrun <route> <label> <url> <wrk args...>
  local out
  out=$(wrk -t2 -d"${secs}s" --latency "${@:4}" "$3")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) sub(/ms/,"",v); else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' <<<"$out")
  local errors
  errors=$(awk '/Socket errors|Non-2xx/ {printf "%s ", $0}' <<<"$out")
  row "$1" "$2" "$rps" "$p99" "$errors"
}
for route in /current-version /local-fonts; do
  wrkrun "$route" "wrk http/1.1, 32 conns" "$http$route" -c32
  wrkrun "$route" "wrk http/1.1 TLS, 32 conns" "$https$route" -c32
  h2run "$route" "h2load http/1.1, 32 conns" "$http$route" --h1 -c32 -m1
  h2run "$route" "h2load http/1.1 TLS, 32 conns" "$https$route" --h1 -c32 -m1
  h2run "$route" "h2load h2c, 32 conns x 1 stream" "$http$route" -c32 -m1
  h2run "$route" "h2load h2 TLS, 32 conns x 1 stream" "$https$route" -c32 -m1
  h2run "$route" "h2load h2c, 50 conns x 20 streams" "$http$route" -c50 -m20
  h2run "$route" "h2load h2 TLS, 50 conns x 20 streams" "$https$route" -c50 -m20
done
# A fixed count, so no request can go missing unnoticed.
echo "h2load -n 20000 -c 50 -m 20, /current-version:"
for url in "$http/current-version" "$https/current-version"; do
  printf '  %-40s %s\n' "$url" "$(h2load -n 20000 -c 50 -m 20 "$url" 2>&1 | grep '^requests:')"
done
echo "app.log: $(grep -c ' url: ' "$root/app.log") request lines"
