#!/usr/bin/env bash
# fontdock's resident memory under HTTP/2 uploads that stall: idle, with K
# connections of STREAMS uploads each stopped SEND bytes into a FONT-byte font
# (the python3-h2 client of tests/support/h2_uploads.py), and AFTER seconds
# after those clients have gone. An anchor build (A) and another (B), a fresh
# service for every run, in turns (A first in odd rounds, B first in even
# ones), one run on one machine: only the ratios within this run count. Every
# run is printed with its figures in MiB and the load average; at the end, the
# median of each figure and B's against A's.
#   bench/stalled_memory.sh ANCHOR_BUILD BUILD [rounds] [font-file-or-folder...]
# K (default 30), STREAMS (100), SEND (1572864), FONT (2097152) and AFTER (15)
# shape the load; LIMIT is both services' soft open-file limit (default the
# shell's). The fonts' bytes are the corpus joined and cut to FONT bytes; it
# defaults to the four packaged font sets. The data roots stay on the disk of
# the build folder (or BENCH_DIR).
set -euo pipefail
source "$(dirname "$0")/common.sh"
two_builds_args 3 "$@"
k=${K:-30}
streams=${STREAMS:-100}
send=${SEND:-1572864}
font=${FONT:-2097152}
after=${AFTER:-15}
limit=${LIMIT:-}
client="$(cd "$(dirname "$0")/.." && pwd)/tests/support/h2_uploads.py"
need_tools curl openssl /usr/bin/python3
/usr/bin/python3 -c 'import h2' 2>/dev/null || { echo "python3-h2 is missing: run make bench" >&2; exit 1; }
dir=$(mktemp -d "$scratch/fontdock-stalled-memory.XXXXXX")
pids=()
trap end_services EXIT

list_fonts "$dir/corpus" "${corpus[@]}"
xargs -a "$dir/corpus" cat 2>/dev/null | head -c "$font" > "$dir/font.bin" || true

mib() { awk -v f="$1" '$1 == f":" {printf "%d", $2 / 1024}' "/proc/$2/status"; }

# run <build> <round>: idle, stalled, peak and gone, in MiB.
run() {
  local b=$1 r=$2 root="$dir/root-$2-$1" http https pid client_pid
  http=$(free_port)
  https=$(free_port)
  start_fontdock "${bins[b]}" "$root" "$http" "$https" "$limit"
  pid=${pids[-1]}
  sleep 1  # let the start-up tasks settle
  idle=$(mib VmRSS "$pid")
  mkfifo "$dir/in"
  /usr/bin/python3 "$client" "$http" --connections "$k" --streams "$streams" --font "$font" --send "$send" \
    --font-file "$dir/font.bin" < "$dir/in" > "$dir/client.out" 2>&1 &
  client_pid=$!
  exec 7> "$dir/in"
  for _ in $(seq 3000); do grep -q '^sent' "$dir/client.out" && break; sleep 0.1; done
  # Every upload's handler has started.
  for _ in $(seq 600); do
    [ "$(grep -c "url: http://127.0.0.1:$http/upload-font" "$root/app.log")" -ge $((k * streams)) ] && break
    sleep 0.1
  done
  sleep 1
  stalled=$(mib VmRSS "$pid")
  peak=$(mib VmHWM "$pid")
  exec 7>&-
  wait "$client_pid" || true
  rm -f "$dir/in"
  sleep "$after"
  gone=$(mib VmRSS "$pid")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  unset 'pids[-1]'
  rm -rf "$root"
}

echo "$k connections of $streams HTTP/2 uploads, each stopped $send bytes into a $font-byte font," \
  "open-file limit ${limit:-$(ulimit -Sn)}, $(nproc) cores; A = ${bins[0]}, B = ${bins[1]}"
printf '%-5s %-5s %6s %9s %6s %9s   (MiB)\n' round build idle stalled peak "${after}s after"
: > "$dir/results"
for r in $(seq "$rounds"); do
  for b in $(turn_order "$r"); do
    run "$b" "$r"
    name=$([ "$b" = 0 ] && echo A || echo B)
    printf '%-5s %-5s %6d %9d %6d %9d  load %s\n' "$r" "$name" "$idle" "$stalled" "$peak" "$gone" "$(load)"
    echo "$name $idle $stalled $peak $gone" >> "$dir/results"
  done
done
echo "median over $rounds rounds (MiB):"
figure() { awk -v n="$1" -v c="$2" '$1 == n {print $c}' "$dir/results" | median; }
for name in A B; do
  printf '  %s idle %d, stalled %d (+%d), peak %d, %ss after %d\n' "$name" "$(figure $name 2)" "$(figure $name 3)" \
    "$(($(figure $name 3) - $(figure $name 2)))" "$(figure $name 4)" "$after" "$(figure $name 5)"
done
awk -v a="$(($(figure A 3) - $(figure A 2)))" -v b="$(($(figure B 3) - $(figure B 2)))" \
  -v x="$(figure A 5)" -v y="$(figure B 5)" \
  'BEGIN {printf "  B against A: growth while stalled %.2f, memory after %.2f\n", b / a, y / x}'
