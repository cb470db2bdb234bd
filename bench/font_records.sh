#!/bin/bash
# build_font_infos against fc-scan over the same font files, per family group
# (TrueType, CFF, variable, collections): one thread and one process, both
# pinned to the same CPU, fonts in the page cache, previews written to a tmpfs
# data root. Rounds interleave the two readers (alternating which goes first)
# and print the load average beside each, then the median ratio per group.
#   bench/font_records.sh [-r ROUNDS] [-t CPU] BUILD_DIR [FONT_DIR|LIST_FILE...]
# Default corpus: the four packaged font sets. BUILD_DIR is configured with
# -DFONTDOCK_BENCH=ON.
set -euo pipefail
source "$(dirname "$0")/common.sh"
rounds=5
cpu=0
while getopts r:t: opt; do
  case $opt in
    r) rounds=$OPTARG ;;
    t) cpu=$OPTARG ;;
    *) sed -n '2,9p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || { sed -n '2,9p' "$0" >&2; exit 2; }
bin=$(cd "$1" && pwd)/bench/build_font_infos_bench
shift
sources=("$@")
[ ${#sources[@]} -gt 0 ] || sources=("${FONT_SETS[@]}")
work=$(mktemp -d /dev/shm/font-records-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

for s in "${sources[@]}"; do
  if [ -d "$s" ]; then
    find "$s" -type f \( -iname '*.ttf' -o -iname '*.otf' -o -iname '*.ttc' \)
  else
    grep -v '^$' "$s"
  fi
done | sort -u > "$work/all"

# The group of a file from its table directory: a collection by its tag, then
# variable (fvar), CFF (CFF or CFF2), else TrueType.
/usr/bin/python3 - "$work" <<'EOF'
import struct, sys
work = sys.argv[1]
groups = {"truetype": [], "cff": [], "variable": [], "collection": []}
for path in open(work + "/all").read().splitlines():
    with open(path, "rb") as f:
        head = f.read(12)
        if head[:4] == b"ttcf":
            groups["collection"].append(path)
            continue
        if len(head) < 12:
            continue
        tags = {f.read(16)[:4] for _ in range(struct.unpack(">H", head[4:6])[0])}
    kind = "variable" if b"fvar" in tags else "cff" if tags & {b"CFF ", b"CFF2"} else "truetype"
    groups[kind].append(path)
for name, paths in groups.items():
    with open("%s/%s" % (work, name), "w") as out:
        out.write("".join(p + "\n" for p in paths))
EOF
xargs -a "$work/all" -d '\n' cat > /dev/null  # the same page cache for both readers

# A Mac home as the working directory, so the source tag needs no console-user query.
mkdir -p "$work/mac/Users/bench/work"
peak() { grep 'Maximum resident' "$1" | awk '{print $NF}'; }
# Both are timed from outside, process start to end.
ours() {  # ours <list> -> "seconds faces peak_kib"
  local t0 t1
  rm -rf "$work/root"
  mkdir -p "$work/root/pathSvg"
  t0=$(date +%s.%N)
  (cd "$work/mac/Users/bench/work" && ROOT_PATH="$work/root" FONTDOCK_MAC_ROOT="$work/mac" \
    /usr/bin/time -v -o "$work/ours.time" taskset -c "$cpu" "$bin" "$1" 1) > "$work/ours.out"
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc -l) $(awk '{for (i = 1; i <= NF; i++) if ($i == "faces") print $(i + 1)}' "$work/ours.out") $(peak "$work/ours.time")"
}
fc() {  # fc <list> -> "seconds faces peak_kib"
  local t0 t1 faces
  t0=$(date +%s.%N)
  faces=$(xargs -a "$1" -d '\n' /usr/bin/time -v -o "$work/fc.time" taskset -c "$cpu" fc-scan --format '%{index}\n' | wc -l)
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc -l) $faces $(peak "$work/fc.time")"
}

echo "build_font_infos: $bin, one thread; fc-scan: one process; both on CPU $cpu"
for g in truetype cff variable collection; do
  n=$(wc -l < "$work/$g")
  [ "$n" -gt 0 ] || { echo "== $g: no files"; continue; }
  # One fc-scan process for the whole group.
  [ "$(xargs -a "$work/$g" -d '\n' echo | wc -l)" = 1 ] || echo "warning: $g needs more than one fc-scan" >&2
  echo "== $g: $n files, $(xargs -a "$work/$g" -d '\n' du -cm | tail -1 | cut -f1) MB"
  : > "$work/ratios"
  for r in $(seq "$rounds"); do
    if [ $((r % 2)) -eq 1 ]; then a=$(ours "$work/$g"); la=$(load); b=$(fc "$work/$g"); lb=$(load)
    else b=$(fc "$work/$g"); lb=$(load); a=$(ours "$work/$g"); la=$(load); fi
    set -- $a $b
    ratio=$(awk -v a="$1" -v b="$4" 'BEGIN {printf "%.3f", a / b}')
    echo "$ratio" >> "$work/ratios"
    printf 'round %d  build_font_infos %.3f s %s faces %s KiB [load %s]  fc-scan %.3f s %s faces %s KiB [load %s]  ours/fc-scan %s\n' \
      "$r" "$1" "$2" "$3" "$la" "$4" "$5" "$6" "$lb" "$ratio"
  done
  echo "median $g: build_font_infos / fc-scan $(median < "$work/ratios")"
done
echo "preview files of the last run: $(ls "$work/root/pathSvg" | wc -l)"
