#!/usr/bin/env bash
# What reading font files costs, build B against build A (the anchor: for
# instance the commit before a change), each in its own process on one thread
# with the same files, data root on tmpfs and page cache warmed; runs are
# interleaved A B A B and every round is printed with the load average.
#   corpus   build_font_infos over every font file of the corpus: seconds, peak memory
#   same     a collection declaring 20,000 faces at one offset, made from the
#            corpus's smallest single-face font: seconds, peak memory, faces read
#   distinct the same with a table directory of its own for every face
# Usage: bench/odd_files.sh BUILD_A BUILD_B [ROUNDS] [FONT_DIR...]
# Both build folders need bench/build_font_infos_bench (-DFONTDOCK_BENCH=ON).
# Default corpus: the four packaged font sets.
set -euo pipefail
source "$(dirname "$0")/common.sh"
[ $# -ge 2 ] || { echo "usage: $0 BUILD_A BUILD_B [ROUNDS] [FONT_DIR...]" >&2; exit 2; }
bin_a=$(cd "$1" && pwd)/bench/build_font_infos_bench
bin_b=$(cd "$2" && pwd)/bench/build_font_infos_bench
rounds=${3:-3}
shift $(( $# < 3 ? $# : 3 ))
dirs=("$@")
[ ${#dirs[@]} -gt 0 ] || dirs=("${FONT_SETS[@]}")
for b in "$bin_a" "$bin_b"; do [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }; done

work=$(mktemp -d /dev/shm/odd-files-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
find "${dirs[@]}" -type f \( -iname '*.ttf' -o -iname '*.otf' -o -iname '*.ttc' \) | sort > "$work/corpus"
[ -s "$work/corpus" ] || { echo "no font files in ${dirs[*]}" >&2; exit 1; }
smallest=$(grep -iv '\.ttc$' "$work/corpus" | xargs -d '\n' ls -S | tail -1)

# Two collections of 20,000 declared faces made from one single-face font:
# "same" points them all at the font's own table directory, "distinct" gives
# each its own copy of that directory (all pointing at the same tables).
mkdir -p "$work/fonts"
/usr/bin/python3 - "$smallest" "$work/fonts" <<'PY'
import struct, sys
font = open(sys.argv[1], "rb").read()
declared = 20000
num_tables = struct.unpack(">H", font[4:6])[0]
dir_size = 12 + 16 * num_tables
for name, distinct in (("same", 1), ("distinct", declared)):
    copies = 12 + 4 * declared
    base = copies + dir_size * (distinct - 1)
    face = bytearray(font)
    for i in range(num_tables):  # table offsets count from the file start
        at = 12 + 16 * i + 8
        struct.pack_into(">I", face, at, struct.unpack(">I", face[at:at + 4])[0] + base)
    directory = bytes(face[:dir_size])
    offsets = [base if i % distinct == 0 else copies + dir_size * (i % distinct - 1) for i in range(declared)]
    out = b"ttcf" + struct.pack(">II", 0x00010000, declared) + b"".join(struct.pack(">I", o) for o in offsets)
    out += directory * (distinct - 1) + bytes(face)
    open("%s/%s.ttc" % (sys.argv[2], name), "wb").write(out)
PY
echo "$work/fonts/same.ttc" > "$work/same"
echo "$work/fonts/distinct.ttc" > "$work/distinct"

# Warm the page cache so that both builds see the files in memory.
xargs -a "$work/corpus" -d '\n' cat > /dev/null
# A Mac home as the working directory, so the source tag needs no console-user query.
mkdir -p "$work/mac/Users/bench/work"

# run A|B BIN LIST LABEL: one process; prints seconds, peak KiB and faces.
run() {
  local root="$work/root-$1"
  rm -rf "$root"
  mkdir -p "$root"
  (cd "$work/mac/Users/bench/work" && ROOT_PATH="$root" FONTDOCK_MAC_ROOT="$work/mac" \
    /usr/bin/time -f '%M' -o "$work/time" "$2" "$3" 1 > "$work/out")
  local secs faces
  secs=$(awk '{for(i=1;i<=NF;i++) if($i=="seconds") print $(i+1)}' "$work/out")
  faces=$(awk '{for(i=1;i<=NF;i++) if($i=="faces") {print $(i+1); exit}}' "$work/out")
  printf '%-8s %-2s seconds %8s  peak %7s KiB  faces %6s  load %s\n' "$4" "$1" "$secs" "$(cat "$work/time")" \
    "$faces" "$(load)"
}

echo "corpus: $(wc -l < "$work/corpus") files in ${dirs[*]}"
echo "collections of 20,000 faces from $smallest: same $(stat -c %s "$work/fonts/same.ttc") bytes," \
  "distinct $(stat -c %s "$work/fonts/distinct.ttc") bytes"
for r in $(seq "$rounds"); do
  echo "round $r"
  for what in corpus same distinct; do
    run A "$bin_a" "$work/$what" "$what"
    run B "$bin_b" "$work/$what" "$what"
  done
done
