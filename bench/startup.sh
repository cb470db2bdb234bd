#!/usr/bin/env bash
# fontdock's start-up scan against fc-scan over the same files, every figure a
# ratio from one run:
#   cold   process start to fontInfo.json saved, no catalogue file, no previews
#   fc     one fc-scan process over the same files
#   warm   process start to fontInfo.json saved, nothing changed since a cold start
#   peak   maximum resident memory of each process
# The fonts are copied COPIES times into the user font folder of a Mac tree on
# the disk (not tmpfs), beside the data root. Before every run the page cache
# is warmed for both readers (font files and every folder of the tree), or
# dropped for both with -d (root only). Rounds interleave the runs (cold, fc,
# warm, then warm, fc, cold, ...) and print the load average beside each, then
# the medians.
#   bench/startup.sh [-r ROUNDS] [-c "1 3 10"] [-x OTHER] [-d] [-t CPU_LIST] [-a ANCHOR_BUILD] BUILD [FONT_DIR|LIST_FILE...]
# BUILD is a build folder (its src/fontdock is run). A LIST_FILE names one font
# file per line. Default corpus: the four packaged font sets. -t pins every
# process to the same CPUs (taskset syntax). -a runs a second fontdock build's
# cold and warm starts in the same rounds and reports BUILD / ANCHOR_BUILD.
# -x puts OTHER files that are no fonts (notes-NNNNN.txt) into a folder of the
# user font folder, which the survey and the folder watch then walk as well.
# BENCH_TMP names the parent of the scratch folder (default /var/tmp).
set -euo pipefail
source "$(dirname "$0")/common.sh"
rounds=5
copies_list=1
drop=
cpus=
anchor=
other=0
usage() { sed -n '2,23p' "$0" >&2; exit 2; }
while getopts r:c:x:dt:a: opt; do
  case $opt in
    r) rounds=$OPTARG ;;
    c) copies_list=$OPTARG ;;
    x) other=$OPTARG ;;
    d) drop=1 ;;
    t) cpus=$OPTARG ;;
    a) anchor=$(cd "$OPTARG" && pwd)/src/fontdock ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || usage
bin=$(cd "$1" && pwd)/src/fontdock
shift
sources=("$@")
[ ${#sources[@]} -gt 0 ] || sources=("${FONT_SETS[@]}")
for tool in fc-scan openssl taskset; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/install-deps --bench" >&2; exit 1; }
done
[ -z "$drop" ] || [ "$(id -u)" = 0 ] || { echo "-d needs root" >&2; exit 1; }

work=$(mktemp -d "${BENCH_TMP:-/var/tmp}/startup-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
[ "$(stat -f -c %T "$work")" = tmpfs ] && echo "warning: $work is on tmpfs" >&2

# The corpus: every font file of the folders and lists, in a stable order.
for s in "${sources[@]}"; do
  if [ -d "$s" ]; then
    find "$s" -type f \( -iname '*.ttf' -o -iname '*.otf' -o -iname '*.ttc' -o -iname '*.woff' -o -iname '*.woff2' \)
  else
    grep -v '^$' "$s"
  fi
done | sort -u > "$work/corpus"
[ -s "$work/corpus" ] || { echo "no font files in ${sources[*]}" >&2; exit 1; }

mac=$work/mac
home=$mac/Users/bench
fonts=$home/Library/Fonts
mkdir -p "$fonts" "$mac/Library/Fonts"
# One data root per build, so a warm start finds its own build's catalogue.
make_root() {  # make_root <dir>
  mkdir -p "$1/bin" "$1/ssl" "$1/fontsInfo"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
    -keyout "$1/ssl/fontdock.key" -out "$1/ssl/fontdock.crt" 2>/dev/null
  # The catalogue version of this build, so that a warm start uses the file.
  printf '{"cache_version":"1.0.5","custom_paths":[],"font_cache_count":20,"font_cache_size":1073741824,"upload_limit_size":104857600}' \
    > "$1/fontsInfo/config.json"
}
root=$home/fontdock
anchor_root=$home/anchor
make_root "$root"
[ -z "$anchor" ] || make_root "$anchor_root"

# Runs one process, times it and reports its peak memory:
#   run.py OUT WAIT_FILE CWD CMD...   WAIT_FILE "-": until it exits; else until
#   that file is written (closed or renamed into place), then SIGTERM. An
#   argument @FILE stands for the lines of FILE, so one process gets them all.
# Writes "seconds peak_kib cpu_seconds threads".
cat > "$work/run.py" <<'EOF'
import ctypes, os, signal, struct, sys, time
out, wait_file, cwd = sys.argv[1], sys.argv[2], sys.argv[3]
cmd = []
for a in sys.argv[4:]:
    cmd += open(a[1:]).read().splitlines() if a.startswith("@") else [a]
libc = ctypes.CDLL(None, use_errno=True)
fd = -1
if wait_file != "-":
    fd = libc.inotify_init1(os.O_CLOEXEC)
    IN_CLOSE_WRITE, IN_MOVED_TO = 0x8, 0x80
    if libc.inotify_add_watch(fd, os.path.dirname(wait_file).encode(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0:
        sys.exit("inotify: %s" % os.strerror(ctypes.get_errno()))
devnull = os.open(os.devnull, os.O_RDWR)
t0 = time.monotonic()
pid = os.fork()
if pid == 0:
    os.chdir(cwd)
    os.dup2(devnull, 0); os.dup2(devnull, 1); os.dup2(devnull, 2)
    os.execvp(cmd[0], cmd)
threads = 1
if fd >= 0:
    name = os.path.basename(wait_file).encode()
    seen = False
    while not seen:
        buf = os.read(fd, 65536)
        i = 0
        while i < len(buf):
            _, _, _, n = struct.unpack_from("iIII", buf, i)
            if buf[i + 16:i + 16 + n].rstrip(b"\0") == name:
                seen = True
            i += 16 + n
    t1 = time.monotonic()
    try:
        with open("/proc/%d/status" % pid) as f:
            threads = next(int(l.split()[1]) for l in f if l.startswith("Threads:"))
    except OSError:
        pass
    os.kill(pid, signal.SIGTERM)
    _, status, ru = os.wait4(pid, 0)
else:
    _, status, ru = os.wait4(pid, 0)
    t1 = time.monotonic()
    if status != 0:
        sys.exit("%s ended with status %d" % (cmd[0], status))
with open(out, "w") as f:
    f.write("%.4f %d %.3f %d\n" % (t1 - t0, ru.ru_maxrss, ru.ru_utime + ru.ru_stime, threads))
EOF

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
settle() {  # the same page-cache state before every run
  sync
  if [ -n "$drop" ]; then
    echo 3 > /proc/sys/vm/drop_caches
  else
    find "$mac" > /dev/null
    xargs -a "$work/list" -d '\n' cat > /dev/null
  fi
}
fontdock_run() {  # fontdock_run <binary> <data root> cold|warm -> "seconds peak cpu threads"
  if [ "$3" = cold ]; then rm -rf "$2/fontsInfo/fontInfo.json" "$2/pathSvg"; fi
  : > "$2/app.log"
  settle
  NO_COLOR=1 FONTDOCK_MAC_ROOT=$mac /usr/bin/python3 "$work/run.py" "$work/out" "$2/fontsInfo/fontInfo.json" \
    "$2/bin" "${pin[@]}" "$1" -p 0 -s 0
  cat "$work/out"
}
fc_run() {
  settle
  /usr/bin/python3 "$work/run.py" "$work/out" - "$work" "${pin[@]}" fc-scan --format '%{family}\n' "@$work/list"
  cat "$work/out"
}
f() { echo "$1" | cut -d' ' -f"$2"; }
ratio() { awk -v a="$1" -v b="$2" -v s="${3:-1}" 'BEGIN {printf "%.3f", s * a / b}'; }
show() {  # show <label> <result> <load>
  printf '  %-12s %7.3f s %6.1f MB %6.2f cpu-s %3d threads  [load %s]\n' "$1" "$(f "$2" 1)" \
    "$(awk -v k="$(f "$2" 2)" 'BEGIN {print k / 1024}')" "$(f "$2" 3)" "$(f "$2" 4)" "$3"
}

printf 'machine: %s CPUs%s; fontdock: %s%s\nscratch: %s (%s); page cache: %s; fontdock workers: %s parse threads + %s runtime threads\n' \
  "$(nproc)" "${cpus:+, every process pinned to CPUs $cpus}" "$bin" "${anchor:+; anchor: $anchor}" "$work" \
  "$(stat -f -c %T "$work")" "${drop:+dropped}${drop:-warm}" "$(nproc)" "$(nproc)"
for copies in $copies_list; do
  rm -rf "$fonts" "$root/fontsInfo/fontInfo.json" "$root/pathSvg"
  for c in $(seq "$copies"); do
    # Each set keeps its own folder: names repeat across sets.
    while read -r file; do
      d=$fonts/copy$c/$(basename "$(dirname "$file")")
      mkdir -p "$d"
      cp "$file" "$d/"
    done < "$work/corpus"
  done
  find "$fonts" -type f | sort > "$work/list"
  files=$(wc -l < "$work/list")
  faces=$(xargs -a "$work/list" -d '\n' fc-scan --format '%{index}\n' | wc -l)
  if [ "$other" -gt 0 ]; then
    mkdir -p "$fonts/notes"
    (cd "$fonts/notes" && seq -f 'notes-%05g.txt' 1 "$other" | xargs touch)
  fi
  echo
  echo "== ${copies}x: $files files, $(du -sm "$fonts" | cut -f1) MB, $faces faces and named instances by fc-scan$([ "$other" -gt 0 ] && echo ", $other other files")"
  : > "$work/ratios"
  for r in $(seq "$rounds"); do
    echo "round $r"
    if [ $((r % 2)) -eq 1 ]; then
      cold=$(fontdock_run "$bin" "$root" cold); lc=$(load); fc=$(fc_run); lf=$(load)
      warm=$(fontdock_run "$bin" "$root" warm); lw=$(load)
    else
      warm=$(fontdock_run "$bin" "$root" warm); lw=$(load); fc=$(fc_run); lf=$(load)
      cold=$(fontdock_run "$bin" "$root" cold); lc=$(load)
    fi
    show "cold" "$cold" "$lc"
    show "fc-scan" "$fc" "$lf"
    show "warm" "$warm" "$lw"
    line="$(ratio "$(f "$cold" 1)" "$(f "$fc" 1)") $(ratio "$(f "$warm" 1)" "$(f "$cold" 1)" 100) $(f "$cold" 2) $(f "$fc" 2) $(f "$warm" 2)"
    if [ -n "$anchor" ]; then
      if [ $((r % 2)) -eq 1 ]; then
        acold=$(fontdock_run "$anchor" "$anchor_root" cold); la=$(load)
        awarm=$(fontdock_run "$anchor" "$anchor_root" warm); law=$(load)
      else
        awarm=$(fontdock_run "$anchor" "$anchor_root" warm); law=$(load)
        acold=$(fontdock_run "$anchor" "$anchor_root" cold); la=$(load)
      fi
      show "anchor cold" "$acold" "$la"
      show "anchor warm" "$awarm" "$law"
      line="$line $(ratio "$(f "$cold" 1)" "$(f "$acold" 1)") $(ratio "$(f "$warm" 1)" "$(f "$awarm" 1)")"
      line="$line $(ratio "$(f "$acold" 1)" "$(f "$fc" 1)") $(ratio "$(f "$awarm" 1)" "$(f "$acold" 1)" 100)"
    fi
    echo "$line" >> "$work/ratios"
    set -- $line
    printf '  ratios: cold/fc-scan %s  warm/cold %s%%%s\n' "$1" "$2" \
      "${anchor:+  cold/anchor cold $6  warm/anchor warm $7  (anchor: cold/fc-scan $8, warm/cold $9%)}"
  done
  col() { cut -d' ' -f"$1" "$work/ratios" | median; }
  printf 'median %sx: cold/fc-scan %s, warm/cold %s%%, peak KiB cold %s fc-scan %s warm %s\n' "$copies" \
    "$(col 1)" "$(col 2)" "$(col 3)" "$(col 4)" "$(col 5)"
  [ -z "$anchor" ] || printf 'median %sx: cold/anchor %s, warm/anchor %s; anchor cold/fc-scan %s, warm/cold %s%%\n' \
    "$copies" "$(col 6)" "$(col 7)" "$(col 8)" "$(col 9)"
  /usr/bin/python3 -c 'import json, sys
d = json.load(open(sys.argv[1]))
print("fontInfo.json: %d files, %d faces" % (len(d), sum(len(v["info"]) for v in d.values())))' \
    "$root/fontsInfo/fontInfo.json"
done
