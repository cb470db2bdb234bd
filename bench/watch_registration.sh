#!/usr/bin/env bash
# The folder watcher's registrations of a start (the font folders of a Mac tree,
# then the data root), for two revisions in one run: watch_registration_bench is
# built against each (same compiler, same flags) and the two run in turn, A B then
# B A, on the same Mac tree and data root. Each run is a new process with a new
# watcher; it prints the wall and CPU time (all threads) of the registrations.
# Every round is printed with the load average; the medians and B/A come last.
#   bench/watch_registration.sh <revision A> [revision B] [mac-root] [rounds]
# revision B defaults to HEAD. mac-root is a stand-in Mac root (FONTDOCK_MAC_ROOT),
# for example build/demo/mac after `make run`; by default a new tree whose system
# font folder holds copies of the four packaged font sets. The data root (filled
# by one start of B's fontdock, as at a warm start) goes into the tree's first
# user's Applications folder and is removed at the end.
set -euo pipefail
source "$(dirname "$0")/common.sh"
[ $# -ge 1 ] || { sed -n '2,13p' "$0" >&2; exit 2; }
here=$(cd "$(dirname "$0")/.." && pwd)
rev_a=$1
rev_b=${2:-HEAD}
rounds=${4:-10}
jobs=${JOBS:-4}
http_port=${HTTP_PORT:-28093}
https_port=${HTTPS_PORT:-28293}

work=$(mktemp -d /tmp/watch-registration.XXXXXX)
pid=
root=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
  if [ -n "$root" ]; then rm -rf "$root"; fi
}
trap cleanup EXIT

build() {  # build <revision> <dir>: that revision's fontdock and the bench program
  local src=$2/src
  mkdir -p "$src"
  git -C "$here" archive "$1" | tar -x -C "$src"
  printf 'add_executable(watch_registration_bench %s)\ntarget_link_libraries(watch_registration_bench PRIVATE fontdock_server)\n' \
    "$here/bench/watch_registration_bench.cpp" >> "$src/src/CMakeLists.txt"
  # build/ inside the tree, as usual, so that ccache finds the objects of other builds
  (export CCACHE_BASEDIR=$src CCACHE_NOHASHDIR=1
   cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release > "$2/configure.log" 2>&1
   cmake --build "$src/build" -j "$jobs" --target fontdock watch_registration_bench > "$2/build.log" 2>&1) ||
    { echo "building $1 failed; see $2" >&2; trap - EXIT; exit 1; }
}
echo "building A ($rev_a) and B ($rev_b)"
build "$rev_a" "$work/a"
build "$rev_b" "$work/b"

if [ -n "${3:-}" ]; then
  mac=$(realpath "$3")
else
  mac=$work/mac
  mkdir -p "$mac/Library/Fonts" "$mac/Users/bench/Library/Fonts"
  for src in "${FONT_SETS[@]}"; do
    set=${src#/usr/share/fonts/}
    mkdir -p "$mac/Library/Fonts/$set"
    cp -a "$src/." "$mac/Library/Fonts/$set/"
  done
  cp /usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf "$mac/Users/bench/Library/Fonts/"
fi
user=$(find "$mac/Users" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' 2>/dev/null | sort | head -n1)
[ -n "$user" ] || { echo "$mac has no Users/<name> folder" >&2; exit 1; }

# A data root as after a start: catalogue, previews, cache folder, log.
root=$mac/Users/$user/Applications/watch-bench.$$
mkdir -p "$root/bin" "$root/ssl"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -keyout "$root/ssl/fontdock.key" -out "$root/ssl/fontdock.crt" 2>/dev/null
(cd "$root/bin" && FONTDOCK_MAC_ROOT=$mac NO_COLOR=1 exec "$work/b/src/build/src/fontdock" -p "$http_port" -s "$https_port") \
  >/dev/null 2>&1 &
pid=$!
until [ -s "$root/fontsInfo/fontInfo.json" ]; do
  kill -0 "$pid" 2>/dev/null || { echo "fontdock ended early; its log:" >&2; tail -n 5 "$root/app.log" >&2; exit 1; }
  sleep 0.05
done
kill "$pid"
wait "$pid" 2>/dev/null || true
pid=
echo "Mac tree $mac (user $user): $(find "$mac" -path "$root" -prune -o -type d -print | wc -l) folders," \
  "data root $(find "$root" -type d | wc -l) folders and $(find "$root" -type f | wc -l) files"

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
: > "$work/a.txt"
: > "$work/b.txt"
for r in $(seq "$rounds"); do
  if [ $((r % 2)) -eq 1 ]; then order="a b"; else order="b a"; fi
  line="round $r load $(load)"
  for side in $order; do
    read -r wall cpu < <("$work/$side/src/build/src/watch_registration_bench" "$mac" "$root")
    echo "$wall $cpu" >> "$work/$side.txt"
    line+=" | ${side^^} wall $wall ms cpu $cpu ms"
  done
  echo "$line"
done
for col in 1 2; do
  name=$(echo "wall cpu" | cut -d' ' -f$col)
  ma=$(cut -d' ' -f$col "$work/a.txt" | median)
  mb=$(cut -d' ' -f$col "$work/b.txt" | median)
  ratio=$(awk -v a="$ma" -v b="$mb" 'BEGIN { if (a > 0) printf "%.3f", b / a; else print "-" }')
  echo "median $name: A $ma ms, B $mb ms, B/A $ratio"
done
echo "load at the end $(load)"
