#!/usr/bin/env bash
# The local font catalogue, all figures in one run on one machine:
#   GET /local-fonts  wrk -c64 over HTTP/1.1, plain and TLS, against nginx (2 workers, same CPUs)
#                     serving the same bytes as a static file, rounds interleaved (ROUNDS, default 3)
#   watcher latency  copying one font to its appearance in GET /local-fonts (median)
# The start-up scan (cold and warm start, peak memory, against fc-scan) is
# measured by bench/startup.sh.
# Corpus: every font file of the given font folders (by default the four test
# font packages), seen COPIES times (default 10) through symbolic links in the
# Mac tree's system folder: the tree holds several hundred paths, whose files
# are read where they lie.
#   bench/catalogue.sh [build-dir] [seconds] [font-folder...]
set -euo pipefail
source "$(dirname "$0")/common.sh"
source "$(dirname "$0")/nginx_static.sh"
build=${1:-build-bench}
secs=${2:-5}
shift $(($# < 2 ? $# : 2))
folders=("$@")
[ ${#folders[@]} -gt 0 ] || folders=("${FONT_SETS[@]}")
copies=${COPIES:-10}
bin=$(cd "$build" && pwd)/src/fontdock
need_tools wrk nginx /usr/bin/time curl taskset

work=$(mktemp -d /dev/shm/catalogue-bench.XXXXXX)
chmod 755 "$work"
pid=
nginx_pid=
cleanup() {
  [ -n "$pid" ] && pkill -TERM -P "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export KEEP_LOG=${KEEP_LOG:-}

mac=$work/mac
home=$mac/Users/bench
root=$home/fontdock            # the data root; the working directory is its bin/
mkdir -p "$root/bin" "$root/ssl" "$root/fontsInfo" "$home/Library/Fonts" "$mac/Library/Fonts"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -keyout "$root/ssl/fontdock.key" -out "$root/ssl/fontdock.crt" 2>/dev/null
printf '{"cache_version":"1.0.5","custom_paths":[],"font_cache_count":20,"font_cache_size":1073741824,"upload_limit_size":104857600}' \
  > "$root/fontsInfo/config.json"

for f in "${folders[@]}"; do
  [ -d "$f" ] || { echo "no font folder $f" >&2; exit 1; }
done
find -L "${folders[@]}" -type f \( -name '*.ttf' -o -name '*.otf' -o -name '*.ttc' \) -print0 | xargs -0 realpath |
  sort -u > "$work/corpus"
# One link per file: the search lists a folder reached through several links once.
for c in $(seq "$copies"); do
  mkdir -p "$mac/Library/Fonts/copy$c"
  n=0
  while read -r f; do
    n=$((n + 1))
    ln -s "$f" "$mac/Library/Fonts/copy$c/$n-${f##*/}"
  done < "$work/corpus"
done
find -L "$mac/Library/Fonts" -type f \( -name '*.ttf' -o -name '*.otf' -o -name '*.ttc' \) | sort > "$work/list"
files=$(wc -l < "$work/list")
xargs -a "$work/list" cat > /dev/null  # same page cache for both readers

http_port=${HTTP_PORT:-28072}
https_port=${HTTPS_PORT:-28272}
nginx_port=${NGINX_PORT:-28372}
nginx_tls_port=${NGINX_TLS_PORT:-28472}
now() { date +%s.%N; }
saved() { stat -c %.9Y "$root/fontsInfo/fontInfo.json" 2>/dev/null || echo none; }

# Starts fontdock under /usr/bin/time; `took` is the seconds until fontInfo.json is saved.
start_fontdock() {  # start_fontdock <time-output-file>
  local before t0
  before=$(saved)
  t0=$(now)
  (cd "$root/bin" && FONTDOCK_MAC_ROOT=$mac NO_COLOR=1 exec /usr/bin/time -v -o "$1" "$bin" -p "$http_port" -s "$https_port") \
    > /dev/null 2>&1 &
  pid=$!
  until [ "$(saved)" != "$before" ]; do
    kill -0 "$pid" 2>/dev/null || { echo "fontdock ended early" >&2; exit 1; }
    sleep 0.002
  done
  took=$(echo "$(now) - $t0" | bc -l)
}
stop_fontdock() {
  pkill -TERM -P "$pid" 2>/dev/null || true  # fontdock itself, so that time reports on it
  wait "$pid" 2>/dev/null || true
  pid=
}

start_fontdock "$work/run.time"

# Throughput of the answer, plain and over TLS, against nginx (2 workers)
# serving the same bytes as a static file. While it runs, the running fontdock
# and nginx share the same CPUs (SERVER_CPUS), wrk runs on the others; the
# roads run in turn in every round, each printed with the load average.
until curl -s -o "$work/local-fonts.json" "http://127.0.0.1:$http_port/local-fonts"; do sleep 0.05; done
server_cpus=${SERVER_CPUS:-0,1}
client_cpus=${CLIENT_CPUS:-2-$(($(nproc) - 1))}
rounds=${ROUNDS:-3}
served=$(pgrep -P "$pid")  # fontdock itself, under time
taskset -a -p -c "$server_cpus" "$served" > /dev/null
start_nginx_static "$work" "$work/local-fonts.json" "$server_cpus" "$nginx_port" "$nginx_tls_port" \
  "$root/ssl/fontdock.crt" "$root/ssl/fontdock.key"
roads=("fontdock http" "http://127.0.0.1:$http_port/local-fonts"
       "fontdock https" "https://127.0.0.1:$https_port/local-fonts"
       "nginx http" "http://127.0.0.1:$nginx_port/local-fonts"
       "nginx https" "https://127.0.0.1:$nginx_tls_port/local-fonts")
for ((w = 0; w < ${#roads[@]}; w += 2)); do : > "$work/rps.$w"; done
: > "$work/throughput"
for r in $(seq "$rounds"); do
  for ((w = 0; w < ${#roads[@]}; w += 2)); do
    rps=$(taskset -c "$client_cpus" wrk -t2 -c64 -d"${secs}s" "${roads[w + 1]}" | awk '/Requests\/sec/ {print $2}')
    echo "$rps" >> "$work/rps.$w"
    printf 'round %s  GET /local-fonts %-15s %10s req/s   load %s\n' "$r" "${roads[w]}" "$rps" \
      "$(load)" | tee -a "$work/throughput"
  done
done
kill "$nginx_pid"; wait "$nginx_pid" 2>/dev/null || true; nginx_pid=
taskset -a -p -c "0-$(($(nproc) - 1))" "$served" > /dev/null
mid() { sort -g "$work/rps.$1" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
ours_rps=$(mid 0)
ours_tls_rps=$(mid 2)
nginx_rps=$(mid 4)
nginx_tls_rps=$(mid 6)

# Watcher latency: copy one font at a time into the user folder and poll the route.
lat=()
sample=$(head -1 "$work/corpus")
for i in $(seq 21); do
  target="$home/Library/Fonts/latency-$i.${sample##*.}"
  t0=$(now)
  cp "$sample" "$target"
  until curl -s "http://127.0.0.1:$http_port/local-fonts" | grep -qF "\"$target\""; do
    [ "$(echo "$(now) - $t0 > 30" | bc -l)" = 1 ] && { echo "watcher: $target never appeared" >&2; exit 1; }
  done
  lat+=("$(echo "($(now) - $t0) * 1000" | bc -l)")
done
[ -n "$KEEP_LOG" ] && cp "$root/app.log" "$KEEP_LOG"
median=$(printf '%s\n' "${lat[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
stop_fontdock

printf 'machine: %s cores; corpus: %s files (%s distinct x %s copies); answer of GET /local-fonts: %s bytes\n' \
  "$(nproc)" "$files" "$(wc -l < "$work/corpus")" "$copies" "$(wc -c < "$work/local-fonts.json")"
cat "$work/throughput"
printf 'medians of %s rounds, wrk -c64, fontdock and nginx on CPUs %s:\n' "$rounds" "$server_cpus"
printf '%-34s %10s req/s\n' "GET /local-fonts, fontdock" "$ours_rps"
printf '%-34s %10s req/s   (fontdock / nginx: %.2f)\n' "same bytes, nginx static" "$nginx_rps" "$(echo "$ours_rps / $nginx_rps" | bc -l)"
printf '%-34s %10s req/s   (https / http: %.2f)\n' "GET /local-fonts, fontdock https" "$ours_tls_rps" \
  "$(echo "$ours_tls_rps / $ours_rps" | bc -l)"
printf '%-34s %10s req/s   (fontdock / nginx: %.2f)\n' "same bytes, nginx static https" "$nginx_tls_rps" \
  "$(echo "$ours_tls_rps / $nginx_tls_rps" | bc -l)"
printf '%-34s %10.1f ms  (median of %s)\n' "watcher latency" "$median" "${#lat[@]}"
