#!/usr/bin/env bash
# build_font_infos of two builds over the same font files, round by round in
# alternating order, one thread each, previews written to the same tmpfs data
# root, emptied before every run. Prints every round with the load average,
# then the median ratio B/A of files per second.
#   bench/previews_ab.sh ANCHOR_BUILD BUILD [ROUNDS] [FONT_DIR...]
# The builds are configured with -DFONTDOCK_BENCH=ON. Default corpus: the four
# packaged font sets.
set -euo pipefail
source "$(dirname "$0")/common.sh"
[ $# -ge 2 ] || { echo "usage: $0 ANCHOR_BUILD BUILD [ROUNDS] [FONT_DIR...]" >&2; exit 2; }
a=$(cd "$1" && pwd)/bench/build_font_infos_bench
b=$(cd "$2" && pwd)/bench/build_font_infos_bench
rounds=${3:-7}
shift $(($# < 3 ? $# : 3))
dirs=("$@")
[ ${#dirs[@]} -gt 0 ] || dirs=("${FONT_SETS[@]}")
work=$(mktemp -d /dev/shm/previews-ab.XXXXXX)
trap 'rm -rf "$work"' EXIT

find "${dirs[@]}" -type f \( -name '*.ttf' -o -name '*.otf' -o -name '*.ttc' \) | sort > "$work/list"
xargs -a "$work/list" cat > /dev/null  # same page cache for both
# A Mac home as the working directory, so the source tag needs no console-user query.
mkdir -p "$work/mac/Users/bench/work"

run() {  # run <binary> -> files/s
  rm -rf "$work/root"
  mkdir -p "$work/root/pathSvg"
  (cd "$work/mac/Users/bench/work" && ROOT_PATH="$work/root" FONTDOCK_MAC_ROOT="$work/mac" taskset -c 0 "$1" "$work/list" 1) |
    awk '{for (i = 1; i <= NF; i++) if ($i == "files/s") print $(i + 1)}'
}

echo "files $(wc -l < "$work/list"), previews per run: $(run "$b" > /dev/null; ls "$work/root/pathSvg" | wc -l)"
: > "$work/ratios"
for r in $(seq "$rounds"); do
  if [ $((r % 2)) -eq 1 ]; then ra=$(run "$a"); rb=$(run "$b"); else rb=$(run "$b"); ra=$(run "$a"); fi
  ratio=$(awk -v a="$ra" -v b="$rb" 'BEGIN { printf "%.3f", b / a }')
  echo "$ratio" >> "$work/ratios"
  echo "round $r  A files/s $ra  B files/s $rb  B/A $ratio  load $(load)"
done
echo "median B/A $(sort -n "$work/ratios" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
