#!/usr/bin/env bash
# POST /upload-font over HTTP/1.1, h2c, HTTPS/1.1 and h2 over TLS against dd
# copying the same file to the same disk, in turns (dd first in odd rounds,
# last in even ones), one run on one machine: only the ratios within this run
# count. Every upload is printed with its rate, its ratio to the dd of its
# round, the service's peak resident-memory growth during it and the load
# average. With ANCHOR set to another build folder, each road also runs on a
# service of that build (A) beside this one's (B), in turns, A first in odd
# rounds, and the medians end with B's rate against A's.
#   bench/upload.sh [build-dir] [rounds] [font-file-or-folder...]
# The upload is the corpus joined into one file of MIB MiB (default 100),
# written beside the service's data root; both stay on the disk of the build
# folder (or BENCH_DIR), never on tmpfs. The corpus defaults to the four
# packaged font sets (fonts-dejavu-core, fonts-inter-variable, fonts-cantarell,
# fonts-noto-cjk).
set -euo pipefail
source "$(dirname "$0")/common.sh"
build=${1:-build-bench}
rounds=${2:-5}
shift $(($# < 2 ? $# : 2))
corpus=("$@")
[ ${#corpus[@]} -gt 0 ] || corpus=("${FONT_SETS[@]}")
mib=${MIB:-100}
bins=("$(cd "$build" && pwd)/src/fontdock")
names=("")
if [ -n "${ANCHOR:-}" ]; then
  bins=("$(cd "$ANCHOR" && pwd)/src/fontdock" "${bins[0]}")
  names=("A " "B ")
fi
dir=$(mktemp -d "${BENCH_DIR:-$(cd "$build" && pwd)}/fontdock-upload.XXXXXX")
fs=$(df -T "$dir" | awk 'NR==2 {print $2}')
[ "$fs" != tmpfs ] || { rm -rf "$dir"; echo "$dir is on tmpfs: give BENCH_DIR on a disk" >&2; exit 1; }
pids=()
trap end_services EXIT

# The corpus's font files, joined and repeated until the file has its size.
list_fonts "$dir/corpus" "${corpus[@]}"
bytes=$((mib * 1048576))
while [ "$(stat -c %s "$dir/font.bin" 2>/dev/null || echo 0)" -lt "$bytes" ]; do
  xargs -a "$dir/corpus" cat >> "$dir/font.bin"
done
truncate -s "$bytes" "$dir/font.bin"
sync

http_ports=() https_ports=()
for s in "${!bins[@]}"; do
  root="$dir/root$s"
  mkdir -p "$root/fontsInfo"
  # Room for the file and the form around it.
  printf '{"cache_version":"1.0.5","custom_paths":[],"font_cache_count":20,"font_cache_size":1073741824,"upload_limit_size":%d}' \
    $(((mib + 1) * 1048576)) > "$root/fontsInfo/config.json"
  http_ports[s]=$( ((s == ${#bins[@]} - 1)) && echo "${HTTP_PORT:-$(free_port)}" || free_port)
  https_ports[s]=$( ((s == ${#bins[@]} - 1)) && echo "${HTTPS_PORT:-$(free_port)}" || free_port)
  start_fontdock "${bins[s]}" "$root" "${http_ports[s]}" "${https_ports[s]}"
done
sleep 1  # let the start-up tasks settle

pid=${pids[0]}
rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.0f", b / s / 1048576 }'; }
# The kernel keeps the peak resident size: reset it before a run, read it after.
reset_peak() { echo 5 > "/proc/$pid/clear_refs"; }
peak() { awk '/^VmHWM/ {print $2}' "/proc/$pid/status"; }

# label, curl options, URL path of each road.
roads=("http/1.1" "--http1.1" "http://127.0.0.1:HTTP/upload-font"
       "h2c" "--http2-prior-knowledge" "http://127.0.0.1:HTTP/upload-font"
       "https/1.1" "-k --http1.1" "https://127.0.0.1:HTTPS/upload-font"
       "h2 TLS" "-k --http2" "https://127.0.0.1:HTTPS/upload-font")
# Runs are timed first and printed at the end of their round, each upload
# against that round's dd.
run_dd() {  # run_dd: rate in $dd_rate
  sync
  local start end
  start=$(date +%s.%N)
  dd if="$dir/font.bin" of="$dir/dd.out" bs=1M status=none
  end=$(date +%s.%N)
  rm -f "$dir/dd.out"
  dd_rate=$(rate "$(echo "$end - $start" | bc)")
  dd_load=$(load)
}
run_road() {  # run_road <road index> <service>: a line "label|rate|growth|load" in $dir/round
  local w=$1 s=$2 idle out url
  pid=${pids[s]}
  url=${roads[w + 2]/HTTPS/${https_ports[s]}}
  url=${url/HTTP/${http_ports[s]}}
  sync
  reset_peak
  idle=$(rss)
  # shellcheck disable=SC2086
  out=$(curl -s ${roads[w + 1]} -o "$dir/answer" -w '%{http_code} %{time_total}' -F "font=@$dir/font.bin" -F key=bench \
    "$url")
  [ "${out%% *}" = 200 ] && grep -q '"success"' "$dir/answer" ||
    { echo "upload failed (${names[s]}${roads[w]}): $out $(cat "$dir/answer")" >&2; exit 1; }
  echo "${names[s]}${roads[w]}|$(rate "${out#* }")|$((($(peak) - idle) / 1024))|$(load)" >> "$dir/round"
}

echo "upload of ${mib} MiB from the corpus (${#corpus[@]} folders, $(wc -l < "$dir/corpus") font files)," \
  "$(nproc) cores, $fs at $dir; service idle at $(rss) KiB${ANCHOR:+; A = ${bins[0]}, B = ${bins[1]}}"
printf '%-5s %-10s %14s %12s %16s\n' round road rate "to dd" "memory"
: > "$dir/results"
for r in $(seq "$rounds"); do
  : > "$dir/round"
  order=()
  for ((w = 0; w < ${#roads[@]}; w += 3)); do
    if ((r % 2)); then
      for s in "${!bins[@]}"; do order+=("$w $s"); done
    else
      for ((s = ${#bins[@]} - 1; s >= 0; s--)); do order+=("$w $s"); done
    fi
  done
  if ((r % 2)); then
    run_dd
    for o in "${order[@]}"; do run_road $o; done
  else
    for ((i = ${#order[@]} - 1; i >= 0; i--)); do run_road ${order[i]}; done
    run_dd
  fi
  printf '%-5s %-10s %8s MiB/s %12s %16s  load %s\n' "$r" dd "$dd_rate" "" "" "$dd_load"
  while IFS='|' read -r label up growth at; do
    ratio=$(awk -v a="$up" -v b="$dd_rate" 'BEGIN { printf "%.2f", a / b }')
    printf '%-5s %-12s %8s MiB/s  ratio %5s  memory +%4d MiB  load %s\n' "$r" "$label" "$up" "$ratio" "$growth" "$at"
    echo "$label|$ratio|$growth" >> "$dir/results"
  done < "$dir/round"
done
echo "median over ${rounds} rounds:"
median_ratio() { awk -F'|' -v l="$1" '$1 == l {print $2}' "$dir/results" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
for ((w = 0; w < ${#roads[@]}; w += 3)); do
  for name in "${names[@]}"; do
    l="$name${roads[w]}"
    printf '  %-12s ratio to dd %.2f' "$l" "$(median_ratio "$l")"
    awk -F'|' -v l="$l" '$1 == l {print $3}' "$dir/results" | sort -n |
      awk '{v[NR]=$1} END {printf ", memory growth at most +%d MiB\n", v[NR]}'
  done
  [ -z "${ANCHOR:-}" ] ||
    awk -v a="$(median_ratio "A ${roads[w]}")" -v b="$(median_ratio "B ${roads[w]}")" -v l="${roads[w]}" \
      'BEGIN {printf "  %-12s B against A: %.2f\n", l, b / a}'
done
for s in "${!bins[@]}"; do
  echo "${names[s]}cached files after the runs: $(find "$dir/root$s/cacheFonts" -maxdepth 1 -type f ! -name cacheFontItems2.json | wc -l)"
done
