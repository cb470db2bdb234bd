#!/usr/bin/env bash
# Upload rate of POST /upload-font against dd writing the same bytes to the
# same disk in the same run, and the service's peak memory above its idle size.
#   bench/upload.sh [build-dir] [MiB] [rounds]
set -euo pipefail
build=${1:-build-bench}
mib=${2:-100}
rounds=${3:-5}
bin=$(cd "$build" && pwd)/src/fontdock
dir=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/fontdock-upload.XXXXXX")
pid=
sampler=
cleanup() {
  set +e
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null && wait "$sampler" 2>/dev/null
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/bin" "$dir/ssl" "$dir/fontsInfo"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -keyout "$dir/ssl/fontdock.key" -out "$dir/ssl/fontdock.crt" 2>/dev/null
# Room for the file and the form around it.
printf '{"cache_version":"1.0.5","custom_paths":[],"font_cache_count":20,"font_cache_size":1073741824,"upload_limit_size":%d}' \
  $(((mib + 1) * 1048576)) > "$dir/fontsInfo/config.json"
http_port=${HTTP_PORT:-28063}
https_port=${HTTPS_PORT:-28263}
(cd "$dir/bin" && FONTDOCK_MAC_ROOT="$dir/mac" exec "$bin" -p "$http_port" -s "$https_port") &
pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$http_port/current-version" && break
  sleep 0.1
done
head -c $((mib * 1048576)) /dev/urandom > "$dir/font.bin"
sleep 1  # let the start-up tasks settle before taking the idle size
rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
idle=$(rss)

# Highest resident size seen while the uploads run, sampled every 10 ms.
(peak=0; while kill -0 "$pid" 2>/dev/null; do
   r=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
   [ "${r:-0}" -gt "$peak" ] && peak=$r && echo "$peak" > "$dir/peak"
   sleep 0.01
 done) &
sampler=$!

rate() {  # bytes seconds -> MiB/s
  awk -v b="$1" -v s="$2" 'BEGIN { printf "%.0f", b / s / 1048576 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
: > "$dir/dd.rates"
bytes=$((mib * 1048576))
# label, curl options, URL of each way in.
ways=("http/1.1" "--http1.1" "http://127.0.0.1:$http_port/upload-font"
      "h2c" "--http2-prior-knowledge" "http://127.0.0.1:$http_port/upload-font"
      "https http/1.1" "-k --http1.1" "https://127.0.0.1:$https_port/upload-font"
      "https h2" "-k --http2" "https://127.0.0.1:$https_port/upload-font")
for ((w = 0; w < ${#ways[@]}; w += 3)); do : > "$dir/up.$w"; done
for i in $(seq "$rounds"); do
  sync
  start=$(date +%s.%N)
  dd if="$dir/font.bin" of="$dir/dd.out" bs=1M status=none
  end=$(date +%s.%N)
  rate "$bytes" "$(echo "$end - $start" | bc)" >> "$dir/dd.rates"
  echo >> "$dir/dd.rates"
  rm -f "$dir/dd.out"
  for ((w = 0; w < ${#ways[@]}; w += 3)); do
    sync
    # shellcheck disable=SC2086
    out=$(curl -s ${ways[w + 1]} -o "$dir/answer" -w '%{http_code} %{time_total}' -F "font=@$dir/font.bin" -F key=bench \
      "${ways[w + 2]}")
    [ "${out%% *}" = 200 ] && grep -q '"success"' "$dir/answer" || { echo "upload failed (${ways[w]}): $out $(cat "$dir/answer")" >&2; exit 1; }
    rate "$bytes" "${out#* }" >> "$dir/up.$w"
    echo >> "$dir/up.$w"
  done
done
kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null || true
sampler=
peak=$(cat "$dir/peak" 2>/dev/null || echo "$idle")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
echo "file ${mib} MiB, $(nproc) cores, $(df -T "$dir" | awk 'NR==2 {print $2}') at $dir"
dd_mid=$(median < "$dir/dd.rates")
echo "median of ${rounds} rounds: dd ${dd_mid} MiB/s"
for ((w = 0; w < ${#ways[@]}; w += 3)); do
  up_mid=$(median < "$dir/up.$w")
  printf '  upload %-15s %6s MiB/s  ratio to dd %s\n' "${ways[w]}" "$up_mid" \
    "$(awk -v a="$up_mid" -v b="$dd_mid" 'BEGIN { printf "%.2f", a / b }')"
done
echo "service memory: idle ${idle} KiB, peak while uploading ${peak} KiB (+$(((peak - idle) / 1024)) MiB), VmHWM ${hwm} KiB"
echo "cached files after the runs: $(ls "$dir/cacheFonts" | grep -vc cacheFontItems2.json)"
