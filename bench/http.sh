#!/usr/bin/env bash
# Request throughput of fontdock's HTTP/1.1 servers, measured with wrk over
# keep-alive connections, against nginx serving the same answer bytes as a
# static file over the same two roads (plain and TLS). fontdock and nginx
# (2 workers) run pinned to the same CPUs, wrk on the others. Every round runs
# each road once, in the same order, and prints its figure beside the load.
#   bench/http.sh [build-dir] [seconds] [rounds] [font-folder...]
# The font folders become the catalogue's custom folders, read where they lie;
# by default the four packaged sets below.
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/nginx_static.sh"
build=${1:-build-bench}
secs=${2:-5}
rounds=${3:-3}
shift $(($# < 3 ? $# : 3))
folders=("$@")
[ ${#folders[@]} -gt 0 ] || folders=("${FONT_SETS[@]}")
bin=$(cd "$build" && pwd)/src/fontdock
need_tools wrk nginx taskset curl
for f in "${folders[@]}"; do
  [ -d "$f" ] || { echo "no font folder $f" >&2; exit 1; }
done
# Server CPUs: two by default, the same for fontdock and nginx.
server_cpus=${SERVER_CPUS:-0,1}
client_cpus=${CLIENT_CPUS:-2-$(($(nproc) - 1))}

dir=$(mktemp -d)
pid=
nginx_pid=
cleanup() {
  set +e
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
chmod 755 "$dir"  # nginx's workers may run as another user
# The data root lies in the Mac tree's home of "bench", whose empty font folder
# the service watches, as on a designer's machine.
home=$dir/mac/Users/bench
root=$home/fontdock
mkdir -p "$root/bin" "$root/ssl" "$root/fontsInfo" "$home/Library/Fonts"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -keyout "$root/ssl/fontdock.key" -out "$root/ssl/fontdock.crt" 2>/dev/null
custom=$(for f in "${folders[@]}"; do printf '{"path":"%s","tag":"custom"}\n' "$(realpath "$f")"; done | paste -sd, -)
printf '{"cache_version":"1.0.5","custom_paths":[%s],"font_cache_count":20,"font_cache_size":1073741824,"upload_limit_size":104857600}' \
  "$custom" > "$root/fontsInfo/config.json"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=${HTTP_PORT:-$(free_port)}
https_port=${HTTPS_PORT:-$(free_port)}
nginx_port=${NGINX_PORT:-$(free_port)}
nginx_tls_port=${NGINX_TLS_PORT:-$(free_port)}
(cd "$root/bin" && FONTDOCK_MAC_ROOT="$dir/mac" NO_COLOR=1 exec taskset -c "$server_cpus" "$bin" -p "$http_port" -s "$https_port") &
pid=$!
http="http://127.0.0.1:$http_port"
https="https://127.0.0.1:$https_port"
for _ in $(seq 100); do
  grep -q 'listening https' "$root/app.log" 2>/dev/null && curl -sk -o /dev/null "$https/current-version" && break
  kill -0 "$pid" 2>/dev/null || { echo "fontdock ended:" >&2; tail -3 "$root/app.log" >&2; exit 1; }
  sleep 0.1
done
# The start-up scan holds the catalogue until it is saved: the first answer comes after it.
until [ -s "$root/fontsInfo/fontInfo.json" ]; do sleep 0.1; done
curl -s -o "$dir/local-fonts.json" "$http/local-fonts"

start_nginx_static "$dir" "$dir/local-fonts.json" "$server_cpus" "$nginx_port" "$nginx_tls_port" \
  "$root/ssl/fontdock.crt" "$root/ssl/fontdock.key"

# label, wrk options, URL of each road, in the order every round runs them.
roads=("local-fonts fontdock http" "" "$http/local-fonts"
       "local-fonts fontdock https" "" "$https/local-fonts"
       "local-fonts nginx http" "" "http://127.0.0.1:$nginx_port/local-fonts"
       "local-fonts nginx https" "" "https://127.0.0.1:$nginx_tls_port/local-fonts"
       "current-version http" "" "$http/current-version"
       "current-version https" "" "$https/current-version"
       "preflight http" "-s $dir/options.lua -H Origin:https://app.vellox.design" "$http/upload-font")
echo 'wrk.method = "OPTIONS"' > "$dir/options.lua"
for ((w = 0; w < ${#roads[@]}; w += 3)); do : > "$dir/rps.$w"; done

echo "fontdock and nginx (2 workers) on CPUs $server_cpus, wrk (2 threads, 32 connections) on $client_cpus; $(nproc) cores"
echo "answer of GET /local-fonts: $(wc -c < "$dir/local-fonts.json") bytes from ${folders[*]}; ${secs}s per road"
printf '%-6s %-28s %12s   %s\n' round road requests/s "load average"
last() { tail -1 "$dir/rps.$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
for r in $(seq "$rounds"); do
  for ((w = 0; w < ${#roads[@]}; w += 3)); do
    # shellcheck disable=SC2086
    out=$(taskset -c "$client_cpus" wrk -t2 -c32 -d"${secs}s" ${roads[w + 1]} "${roads[w + 2]}")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    errors=$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' <<<"$out")
    echo "$rps" >> "$dir/rps.$w"
    printf '%-6s %-28s %12s   %s %s\n' "$r" "${roads[w]}" "$rps" "$(load)" "$errors"
  done
  # Ratios within the round, whose roads ran back to back.
  ratio "$(last 3)" "$(last 0)" >> "$dir/ratio.tls"; echo >> "$dir/ratio.tls"
  ratio "$(last 0)" "$(last 6)" >> "$dir/ratio.http"; echo >> "$dir/ratio.http"
  ratio "$(last 3)" "$(last 9)" >> "$dir/ratio.https"; echo >> "$dir/ratio.https"
  printf '%-6s ratios: fontdock https/http %s, fontdock/nginx http %s, fontdock/nginx https %s\n' "$r" \
    "$(tail -1 "$dir/ratio.tls")" "$(tail -1 "$dir/ratio.http")" "$(tail -1 "$dir/ratio.https")"
done

echo "medians of $rounds rounds:"
for ((w = 0; w < ${#roads[@]}; w += 3)); do printf '  %-28s %12s requests/s\n' "${roads[w]}" "$(median < "$dir/rps.$w")"; done
echo "  ratios: fontdock https/http $(median < "$dir/ratio.tls"), fontdock/nginx http $(median < "$dir/ratio.http")," \
  "fontdock/nginx https $(median < "$dir/ratio.https")"
echo "app.log: $(wc -l < "$root/app.log") lines"
