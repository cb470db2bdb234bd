#!/usr/bin/env bash
# Many uploads at once, one client for both roads: h2load posts COUNT uploads
# of one font over one HTTP/2 connection (h2c, COUNT streams at once) and over
# COUNT HTTP/1.1 connections (--h1), on an anchor build (A) and on another
# (B), in turns (A first in odd rounds, B first in even ones), one run on one
# machine: only the ratios within this run count. Every run is printed with
# the uploads that succeeded, h2load's time, the CPU time fontdock spent (user
# and system) and the load average. At the end: the median time and CPU time
# of each road and build, and B's against A's.
#   bench/upload_h2load.sh ANCHOR_BUILD BUILD [rounds] [font-file-or-folder...]
# LIMIT (default 256) is both services' soft open-file limit, COUNT (100) the
# uploads of a run, KB (2930, about 3 MB) the font's size: the corpus joined
# and cut to that size. The corpus defaults to the four packaged font sets.
# The data roots stay on the disk of the build folder (or BENCH_DIR).
set -euo pipefail
source "$(dirname "$0")/common.sh"
two_builds_args 5 "$@"
limit=${LIMIT:-256}
count=${COUNT:-100}
need_tools curl h2load openssl /usr/bin/python3
dir=$(mktemp -d "$scratch/fontdock-upload-h2load.XXXXXX")
pids=()
trap end_services EXIT

list_fonts "$dir/corpus" "${corpus[@]}"
upload_form "$dir" "${KB:-2930}" "$dir/corpus"

http=()
for b in 0 1; do
  http[b]=$(free_port)
  start_fontdock "${bins[b]}" "$dir/root$b" "${http[b]}" "$(free_port)" "$limit"
done
sleep 1  # let the start-up tasks settle

# fontdock's CPU time so far, in clock ticks (user and system).
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks=$(getconf CLK_TCK)
roads=("h2c, 1 connection" "http/1.1, $count connections")
# run <build> <road index>: "succeeded seconds cpu-seconds".
run() {
  local b=$1 r=$2 before out
  local options=(-c 1 -m "$count")
  [ "$r" = 0 ] || options=(--h1 -c "$count" -m 1)
  before=$(cpu "${pids[b]}")
  out=$(h2load -n "$count" "${options[@]}" -d "$dir/form.bin" -H 'content-type: multipart/form-data; boundary=b' \
    "http://127.0.0.1:${http[b]}/upload-font" 2>&1) || true
  local ok secs
  ok=$(sed -n 's/^status codes: \([0-9]*\) 2xx.*/\1/p' <<< "$out")
  secs=$(sed -n 's/^finished in \([0-9.]*\)\(m\?s\),.*/\1 \2/p' <<< "$out" | awk '{print $2 == "ms" ? $1 / 1000 : $1}')
  echo "${ok:-0} ${secs:-0} $(awk -v t="$(( $(cpu "${pids[b]}") - before ))" -v k="$ticks" 'BEGIN {print t / k}')"
}

echo "$count uploads of $(stat -c %s "$dir/font.bin") bytes by h2load at an open-file limit of $limit, $(nproc) cores;" \
  "A = ${bins[0]}, B = ${bins[1]}"
printf '%-5s %-26s %-5s %9s %9s %9s\n' round road build success seconds "cpu s"
: > "$dir/results"
for r in $(seq "$rounds"); do
  for w in "${!roads[@]}"; do
    for b in $(turn_order "$r"); do
      read -r ok secs cpu_s < <(run "$b" "$w")
      name=$([ "$b" = 0 ] && echo A || echo B)
      printf '%-5s %-26s %-5s %5s/%-3s %9.2f %9.2f  load %s\n' "$r" "${roads[w]}" "$name" "$ok" "$count" "$secs" \
        "$cpu_s" "$(load)"
      echo "$w|$name|$ok|$secs|$cpu_s" >> "$dir/results"
    done
  done
done
echo "median over $rounds rounds:"
figure() { awk -F'|' -v w="$1" -v n="$2" -v c="$3" '$1 == w && $2 == n {print $c}' "$dir/results" | median; }
for w in "${!roads[@]}"; do
  for name in A B; do
    least=$(awk -F'|' -v w="$w" -v n="$name" '$1 == w && $2 == n {print $3}' "$dir/results" | sort -n | head -1)
    printf '  %-26s %s %7.2f s, cpu %7.2f s, success at least %d/%d\n' "${roads[w]}" "$name" "$(figure "$w" $name 4)" \
      "$(figure "$w" $name 5)" "$least" "$count"
  done
  awk -v a="$(figure "$w" A 4)" -v b="$(figure "$w" B 4)" -v x="$(figure "$w" A 5)" -v y="$(figure "$w" B 5)" \
    -v l="${roads[w]}" 'BEGIN {printf "  %-26s B against A: time %.2f, cpu %.2f\n", l, b / a, y / x}'
done
