# Sourced by the benchmark scripts.
# The default corpus: the four packaged font sets.
FONT_SETS=(/usr/share/fonts/truetype/dejavu /usr/share/fonts/truetype/inter-vf
           /usr/share/fonts/opentype/cantarell /usr/share/fonts/opentype/noto)
# The load average printed beside every round.
load() { cut -d' ' -f1-3 /proc/loadavg; }
# The font files of the corpus, one a line, into FILE; none is an error.
list_fonts() {  # list_fonts FILE FONT-FILE-OR-FOLDER...
  local out=$1
  shift
  find "$@" -type f \( -iname '*.ttf' -o -iname '*.otf' -o -iname '*.ttc' -o -iname '*.otc' \) | sort > "$out"
  [ -s "$out" ] || { echo "no font files in $*" >&2; exit 1; }
}
# The median of the numbers on standard input, the upper one of an even count.
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# The builds of round R in the order they run: A first in odd rounds, B first in even ones.
turn_order() { (($1 % 2)) && echo 0 1 || echo 1 0; }
# Stops the script when one of the tools it runs is missing.
need_tools() {  # need_tools TOOL...
  local tool
  for tool; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: run make bench" >&2; exit 1; }
  done
}
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Starts fontdock in the data root ROOT (its own TLS pair, the working folder
# ROOT/bin) with the soft open-file limit LIMIT, or the shell's; appends its
# pid to `pids` and waits until it answers.
start_fontdock() {  # start_fontdock BINARY ROOT HTTP_PORT HTTPS_PORT [LIMIT]
  local bin=$1 root=$2 http=$3 https=$4 limit=${5:-}
  mkdir -p "$root/bin" "$root/ssl"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
    -keyout "$root/ssl/fontdock.key" -out "$root/ssl/fontdock.crt" 2>/dev/null
  (cd "$root/bin" && { [ -z "$limit" ] || ulimit -Sn "$limit"; } && FONTDOCK_MAC_ROOT="$root/mac" NO_COLOR=1 \
    exec "$bin" -p "$http" -s "$https" >/dev/null 2>&1) &
  pids+=($!)
  for _ in $(seq 100); do
    curl -sk -o /dev/null "https://127.0.0.1:$https/current-version" && return
    sleep 0.1
  done
}
# Ends the services in `pids` and removes `dir`: the EXIT trap.
end_services() {
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$dir"
}
# The arguments of the scripts that compare an anchor build with another,
# ANCHOR_BUILD BUILD [rounds] [font-file-or-folder...], into `bins` (their
# fontdock binaries), `scratch` (BENCH_DIR, or the second build folder),
# `rounds` (default DEFAULT_ROUNDS) and `corpus` (default the four font sets).
two_builds_args() {  # two_builds_args DEFAULT_ROUNDS "$@"
  local default_rounds=$1
  shift
  [ $# -ge 2 ] || { echo "usage: $0 ANCHOR_BUILD BUILD [rounds] [font-file-or-folder...]" >&2; exit 2; }
  bins=("$(cd "$1" && pwd)/src/fontdock" "$(cd "$2" && pwd)/src/fontdock")
  scratch=${BENCH_DIR:-$(cd "$2" && pwd)}
  rounds=${3:-$default_rounds}
  shift $(($# < 3 ? $# : 3))
  corpus=("$@")
  [ ${#corpus[@]} -gt 0 ] || corpus=("${FONT_SETS[@]}")
}
# The corpus joined and cut to KB KiB into DIR/font.bin, and an upload form
# around it (key "bench", boundary "b") into DIR/form.bin.
upload_form() {  # upload_form DIR KB CORPUS-LIST
  local dir=$1 kb=$2 list=$3
  xargs -a "$list" cat 2>/dev/null | head -c $((kb * 1024)) > "$dir/font.bin" || true
  {
    printf -- '--b\r\nContent-Disposition: form-data; name="key"\r\n\r\nbench\r\n'
    printf -- '--b\r\nContent-Disposition: form-data; name="font"; filename="font.ttf"\r\n\r\n'
    cat "$dir/font.bin"
    printf -- '\r\n--b--\r\n'
  } > "$dir/form.bin"
}
