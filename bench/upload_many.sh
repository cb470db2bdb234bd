#!/usr/bin/env bash
# Many uploads at once under a low open-file limit, as a page does when a
# designer drops many fonts into it: COUNT uploads of one font over COUNT
# HTTP/1.1 connections (curl), over one HTTP/2 TLS connection (curl --parallel
# --http2) and over one h2c connection (nghttp), each road on an anchor build
# and on another, in turns (A first in odd rounds, B first in even ones), one
# run on one machine: only the ratios within this run count. Every run is
# printed with the uploads answered "success", its time and the load average;
# a run is cut off after MAX_TIME seconds. At the end: the median time of each
# road and build, and each build's HTTP/2 roads against its HTTP/1.1 one.
#   bench/upload_many.sh ANCHOR_BUILD BUILD [rounds] [font-file-or-folder...]
# LIMIT (default 256) is both services' soft open-file limit, COUNT (100) the
# uploads of a run, KB (2930, about 3 MB) the font's size: the corpus joined
# and cut to that size. The corpus defaults to the four packaged font sets.
# The data roots stay on the disk of the build folder (or BENCH_DIR).
set -euo pipefail
source "$(dirname "$0")/common.sh"
two_builds_args 3 "$@"
limit=${LIMIT:-256}
count=${COUNT:-100}
max_time=${MAX_TIME:-200}
need_tools curl nghttp openssl /usr/bin/python3
dir=$(mktemp -d "$scratch/fontdock-upload-many.XXXXXX")
pids=()
trap end_services EXIT

list_fonts "$dir/corpus" "${corpus[@]}"
# The font, and the same form for nghttp, which posts one file on every stream.
upload_form "$dir" "${KB:-2930}" "$dir/corpus"

http=() https=()
for b in 0 1; do
  http[b]=$(free_port)
  https[b]=$(free_port)
  start_fontdock "${bins[b]}" "$dir/root$b" "${http[b]}" "${https[b]}" "$limit"
done
sleep 1  # let the start-up tasks settle

roads=("http/1.1" "h2 TLS" "h2c")
# run <build> <road>: "succeeded seconds" of COUNT uploads.
run() {
  local b=$1 road=$2 out="$dir/out" start end
  rm -rf "$out"
  mkdir -p "$out"
  local url="http://127.0.0.1:${http[b]}/upload-font" options=(--http1.1) connect=(--parallel-immediate)
  if [ "$road" = "h2 TLS" ]; then
    url="https://127.0.0.1:${https[b]}/upload-font" options=(-k --http2) connect=()
  fi
  start=$(date +%s.%N)
  if [ "$road" = h2c ]; then
    local uris=()
    for i in $(seq "$count"); do uris+=("$url?n=$i"); done
    timeout "$max_time" nghttp -H 'content-type: multipart/form-data; boundary=b' -d "$dir/form.bin" "${uris[@]}" \
      > "$out/answers" 2>/dev/null || true
  else
    local config="$out/curl.config"
    for i in $(seq "$count"); do
      [ "$i" = 1 ] || echo next
      printf '%s\n' "${options[@]}" | sed 's/^--//; s/^-k$/insecure/'
      printf 'url = "%s"\nform = "font=@%s"\nform = "key=bench-%s"\noutput = "%s/%s"\nmax-time = %s\n' \
        "$url" "$dir/font.bin" "$i" "$out" "$i" "$max_time"
    done > "$config"
    curl -s --parallel --parallel-max "$count" "${connect[@]}" -K "$config" >/dev/null 2>&1 || true
    cat "$out"/[0-9]* > "$out/answers" 2>/dev/null || true
  fi
  end=$(date +%s.%N)
  echo "$(grep -o '"status":"success"' "$out/answers" | wc -l) $(echo "$end - $start" | bc)"
}

echo "$count uploads of $(stat -c %s "$dir/font.bin") bytes at an open-file limit of $limit, $(nproc) cores;" \
  "A = ${bins[0]}, B = ${bins[1]}"
printf '%-5s %-9s %-5s %9s %9s\n' round road build success seconds
: > "$dir/results"
for r in $(seq "$rounds"); do
  for road in "${roads[@]}"; do
    for b in $(turn_order "$r"); do
      read -r ok secs < <(run "$b" "$road")
      name=$([ "$b" = 0 ] && echo A || echo B)
      printf '%-5s %-9s %-5s %5s/%-3s %9.2f  load %s\n' "$r" "$road" "$name" "$ok" "$count" "$secs" "$(load)"
      echo "$road|$name|$ok|$secs" >> "$dir/results"
    done
  done
done
echo "median over $rounds rounds (seconds, fewest successes):"
figure() { awk -F'|' -v l="$1" -v n="$2" '$1 == l && $2 == n {print $4}' "$dir/results" | median; }
for name in A B; do
  h1=$(figure "http/1.1" "$name")
  for road in "${roads[@]}"; do
    t=$(figure "$road" "$name")
    least=$(awk -F'|' -v l="$road" -v n="$name" '$1 == l && $2 == n {print $3}' "$dir/results" | sort -n | head -1)
    awk -v n="$name" -v l="$road" -v t="$t" -v h="$h1" -v k="$least" -v c="$count" \
      'BEGIN {printf "  %s %-9s %7.2f s  %.2fx http/1.1  success at least %d/%d\n", n, l, t, t / h, k, c}'
  done
done
