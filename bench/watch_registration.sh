#!/usr/bin/env bash
# Folder-watch registration at a warm start, for two fontdock builds in one run
# (A, say the build before a change of the watcher, and B after it), started in
# turn (A B, then B A) on the same Mac tree, each with a warm data root of its own:
#   registration  log time from the first "Starting directory registration" to the
#                 end of the data root's registration (ms)
#   cpu           the process's CPU time (user + system, all threads) from its start
#                 until it has ended on SIGTERM sent once fontInfo.json is saved (ms)
#   wall          process start to fontInfo.json saved (ms)
# Every round is printed with the load average; the medians and B/A come last.
#   bench/watch_registration.sh <fontdock A> <fontdock B> [mac-root] [rounds]
# mac-root: a stand-in Mac root (FONTDOCK_MAC_ROOT), for example build/demo/mac after
# `make run`. Default: a new tree whose system font folder holds copies of the four
# packaged font sets. The data roots go into the tree's first user's Applications
# folder and are removed at the end.
set -euo pipefail
[ $# -ge 2 ] || { sed -n '2,15p' "$0" >&2; exit 2; }
bin_a=$(realpath "$1")
bin_b=$(realpath "$2")
rounds=${4:-10}
for bin in "$bin_a" "$bin_b"; do [ -x "$bin" ] || { echo "$bin is not a program" >&2; exit 1; }; done
http_port=${HTTP_PORT:-28093}
https_port=${HTTPS_PORT:-28293}
# Runs a command, passes SIGTERM on to it and writes its CPU time in ms (from
# wait4, so finer than clock ticks) to the file named by CPU_OUT.
reaper='
import os, signal, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
signal.signal(signal.SIGTERM, lambda *_: os.kill(pid, signal.SIGTERM))
_, _, ru = os.wait4(pid, 0)
with open(os.environ["CPU_OUT"], "w") as f:
    f.write("%d\n" % round((ru.ru_utime + ru.ru_stime) * 1000))
'

work=$(mktemp -d /tmp/watch-registration.XXXXXX)
pid=
roots=()
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work" "${roots[@]}"
}
trap cleanup EXIT

if [ -n "${3:-}" ]; then
  mac=$(realpath "$3")
else
  mac=$work/mac
  mkdir -p "$mac/Library/Fonts" "$mac/Users/bench/Library/Fonts"
  for set in truetype/dejavu truetype/inter-vf opentype/cantarell opentype/noto; do
    mkdir -p "$mac/Library/Fonts/$set"
    cp -a /usr/share/fonts/$set/. "$mac/Library/Fonts/$set/"
  done
  cp /usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf "$mac/Users/bench/Library/Fonts/"
fi
user=$(find "$mac/Users" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' 2>/dev/null | sort | head -n1)
[ -n "$user" ] || { echo "$mac has no Users/<name> folder" >&2; exit 1; }

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/key" -out "$work/crt" 2>/dev/null
make_root() {  # make_root <name>: a data root with its TLS pair
  local root=$mac/Users/$user/Applications/$1
  roots+=("$root")
  mkdir -p "$root/bin" "$root/ssl"
  cp "$work/key" "$root/ssl/fontdock.key"
  cp "$work/crt" "$root/ssl/fontdock.crt"
  echo "$root"
}
root_a=$(make_root "watch-bench-a.$$")
root_b=$(make_root "watch-bench-b.$$")
roots=("$root_a" "$root_b")

saved() { stat -c %.9Y "$1/fontsInfo/fontInfo.json" 2>/dev/null || echo none; }
ms_of() { date -d "$1" +%s%3N; }  # a log time stamp

# run <fontdock> <data root>: one start until the catalogue is saved; sets reg, cpu and wall.
run() {
  local bin=$1 root=$2 before t0 t1 first last
  rm -f "$root/app.log" "$work/cpu"
  before=$(saved "$root")
  t0=$(date +%s%N)
  (cd "$root/bin" && FONTDOCK_MAC_ROOT=$mac NO_COLOR=1 CPU_OUT=$work/cpu \
    exec /usr/bin/python3 -c "$reaper" "$bin" -p "$http_port" -s "$https_port") >/dev/null 2>&1 &
  pid=$!
  until [ "$(saved "$root")" != "$before" ]; do
    kill -0 "$pid" 2>/dev/null || { echo "fontdock ended early; its log:" >&2; tail -n 5 "$root/app.log" >&2; exit 1; }
    sleep 0.002
  done
  t1=$(date +%s%N)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  cpu=$(cat "$work/cpu")
  wall=$(( (t1 - t0) / 1000000 ))
  first=$(grep -m1 '\[WatcherDirectories\] Starting directory registration' "$root/app.log" | cut -d' ' -f1)
  last=$(awk '/Processing registration for tag: program/ { p = 1 }
              p && /(Successfully watching|Failed to watch) path/ { print $1; exit }' "$root/app.log")
  reg=$(( $(ms_of "$last") - $(ms_of "$first") ))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "Mac tree $mac (user $user); A $bin_a; B $bin_b"
# Untimed starts make the data roots warm: the first reads every font, the
# second may still rebuild the catalogue for the version it records.
for _ in 1 2; do
  run "$bin_a" "$root_a"
  run "$bin_b" "$root_b"
done
: > "$work/a"
: > "$work/b"
for r in $(seq "$rounds"); do
  if [ $((r % 2)) -eq 1 ]; then order="a b"; else order="b a"; fi
  line="round $r load $(cut -d' ' -f1-3 /proc/loadavg)"
  for side in $order; do
    if [ "$side" = a ]; then run "$bin_a" "$root_a"; else run "$bin_b" "$root_b"; fi
    echo "$reg $cpu $wall" >> "$work/$side"
    line+=" | ${side^^} registration ${reg} ms cpu ${cpu} ms wall ${wall} ms"
  done
  echo "$line"
done
for col in 1 2 3; do
  name=$(echo "registration cpu wall" | cut -d' ' -f$col)
  ma=$(cut -d' ' -f$col "$work/a" | median)
  mb=$(cut -d' ' -f$col "$work/b" | median)
  ratio=$(awk -v a="$ma" -v b="$mb" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "-" }')
  echo "median $name: A $ma ms, B $mb ms, B/A $ratio"
done
echo "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
