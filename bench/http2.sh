#!/usr/bin/env bash
# HTTP/2 against HTTP/1.1 on the same routes of one fontdock, one run on one
# machine; only the ratios within this run count.
#   1. Rapid reset: another client's /current-version latency (h2load, 4
#      connections, 50 requests/s each) alone and while one connection sends
#      PAIRS requests for /local-fonts each followed at once by RST_STREAM, in
#      turns; with the attack's outcome and fontdock's highest thread count.
#   2. Requests: h2load over HTTP/1.1 (the anchor) and over HTTP/2 with the
#      same client threads and connections, one stream per connection, in
#      turns (A B, then B A in the next round), on /current-version and on
#      /local-fonts with the corpus in the catalogue; h2c and h2 over TLS with
#      50 connections x 20 streams beside them on /current-version.
# Every run is printed with the load average beside it.
#   bench/http2.sh [build-dir] [seconds] [rounds] [font-folder...]
# The font folders default to the four packaged font sets (fonts-dejavu-core,
# fonts-inter-variable, fonts-cantarell, fonts-noto-cjk).
set -euo pipefail
source "$(dirname "$0")/common.sh"
build=${1:-build-bench}
secs=${2:-5}
rounds=${3:-3}
shift $(($# < 3 ? $# : 3))
corpus=("$@")
[ ${#corpus[@]} -gt 0 ] || corpus=("${FONT_SETS[@]}")
pairs=${PAIRS:-50000}
bin=$(cd "$build" && pwd)/src/fontdock
need_tools h2load curl /usr/bin/python3
dir=$(mktemp -d)
pid=
sampler=
cleanup() {
  set +e
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null && wait "$sampler" 2>/dev/null
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
root="$dir/root"
mkdir -p "$root/bin" "$root/ssl" "$dir/mac/Library/Fonts"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -keyout "$root/ssl/fontdock.key" -out "$root/ssl/fontdock.crt" 2>/dev/null
# The corpus three times over, as hard links where the file system allows:
# the catalogue keys faces by path, so this gives a few hundred faces.
for set in a b c; do
  mkdir -p "$dir/mac/Library/Fonts/$set"
  for f in "${corpus[@]}"; do
    [ -e "$f" ] || { echo "no such font folder: $f" >&2; exit 1; }
    cp -rL --link "$f" "$dir/mac/Library/Fonts/$set/" 2>/dev/null || cp -rL "$f" "$dir/mac/Library/Fonts/$set/"
  done
done
# Two free ports, unless given.
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
http_port=${HTTP_PORT:-$(free_port)}
https_port=${HTTPS_PORT:-$(free_port)}
(cd "$root/bin" && FONTDOCK_MAC_ROOT="$dir/mac" NO_COLOR=1 exec "$bin" -p "$http_port" -s "$https_port") &
pid=$!
http="http://127.0.0.1:$http_port"
https="https://127.0.0.1:$https_port"
for _ in $(seq 100); do
  grep -q 'listening https' "$root/app.log" 2>/dev/null && curl -sk -o /dev/null "$https/current-version" && break
  kill -0 $pid 2>/dev/null || { echo "fontdock ended:" >&2; tail -3 "$root/app.log" >&2; exit 1; }
  sleep 0.1
done
# The start-up scan runs in the background: wait until the catalogue stops growing.
faces() { curl -s "$http/local-fonts" | /usr/bin/python3 -c 'import json,sys; print(len(json.load(sys.stdin)))'; }
last=-1
for _ in $(seq 60); do
  now=$(faces)
  [ "$now" = "$last" ] && [ "$now" != 0 ] && break
  last=$now
  sleep 1
done
echo "fontdock on $(nproc) cores; $(faces) faces in the catalogue from ${corpus[*]}"
echo "${secs}s per run after 1s warm-up, h2load with 2 threads; $rounds rounds"

# Milliseconds until the end of each answer: the third column of h2load's log.
percentile() {  # percentile <log> <fraction>
  [ -s "$1" ] || { echo -; return; }
  awk -F'\t' '$2 >= 200 && $2 < 300 {print $3}' "$1" | sort -n |
    awk -v q="$2" '{v[NR]=$1} END {i=int(NR*q); if (i<1) i=1; if (NR==0) print "-"; else printf "%.2f", v[i]/1000}'
}
row() { printf '%-5s %-16s %-30s %11s %9s %9s  %s\n' "$@"; }
ratios="$dir/ratios"
: > "$ratios"

# h2run <round> <route> <label> <url> <h2load args...>: one run, its row, its rate in $rate.
h2run() {
  local log="$dir/h2load.log" out failed
  rm -f "$log"
  out=$(h2load -t2 -D "$secs" --warm-up-time=1 --log-file="$log" "${@:5}" "$4" 2>&1)
  rate=$(awk '/^finished in/ {print $4}' <<<"$out")
  failed=$(awk '/^requests:/ {print $10 + $12 + $14}' <<<"$out")
  row "$1" "$2" "$3" "$rate" "$(percentile "$log" 0.5)" "$(percentile "$log" 0.99)" \
    "load $(load)${failed:+, $failed not succeeded}"
}
# pair <round> <route> <name> <url A> <url B> <args...>: A (HTTP/1.1) and B (HTTP/2), order by round.
pair() {
  local a b
  if (($1 % 2)); then
    h2run "$1" "$2" "$3 http/1.1" "$4" --h1 "${@:6}"; a=$rate
    h2run "$1" "$2" "$3 h2" "$5" "${@:6}"; b=$rate
  else
    h2run "$1" "$2" "$3 h2" "$5" "${@:6}"; b=$rate
    h2run "$1" "$2" "$3 http/1.1" "$4" --h1 "${@:6}"; a=$rate
  fi
  local ratio
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "-" }')
  row "$1" "$2" "  ratio h2 / http/1.1" "$ratio" "" "" ""
  echo "$2 $3 $ratio" >> "$ratios"
}

# The attacker: one connection, PAIRS x (HEADERS for /local-fonts, RST_STREAM),
# written as fast as the server takes them while reading what it sends.
cat > "$dir/reset.py" <<'PY'
import selectors, socket, struct, sys, time
port, pairs, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload
authority = f"127.0.0.1:{port}".encode()
head = b"\x82\x86\x04" + bytes([len(path)]) + path.encode() + b"\x01" + bytes([len(authority)]) + authority
one = len(frame(1, 5, 1, head) + frame(3, 0, 1, struct.pack(">I", 8)))
out = bytearray(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0))
preface = len(out)
for i in range(pairs):
    out += frame(1, 5, 2 * i + 1, head) + frame(3, 0, 2 * i + 1, struct.pack(">I", 8))
s = socket.create_connection(("127.0.0.1", port))
s.setblocking(False)
sel = selectors.DefaultSelector()
sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
start = time.monotonic()
sent, got, goaway, closed = 0, bytearray(), None, False
while not closed and time.monotonic() - start < 60:
    for _, ev in sel.select(0.1):
        if ev & selectors.EVENT_READ:
            try:
                data = s.recv(65536)
            except (ConnectionResetError, BlockingIOError):
                data = b""
            if not data:
                closed = True
                break
            got += data
            while len(got) >= 9:
                n = int.from_bytes(got[:3], "big")
                if len(got) < 9 + n:
                    break
                if got[3] == 7 and goaway is None:
                    goaway = int.from_bytes(got[13:17], "big")
                del got[:9 + n]
        if ev & selectors.EVENT_WRITE and sent < len(out):
            try:
                sent += s.send(out[sent:sent + 262144])
            except (BrokenPipeError, ConnectionResetError):
                closed = True
            except BlockingIOError:
                pass
            if sent == len(out):
                sel.modify(s, selectors.EVENT_READ)
names = {0: "NO_ERROR", 1: "PROTOCOL_ERROR", 2: "INTERNAL_ERROR", 11: "ENHANCE_YOUR_CALM"}
print(f"{max(0, sent - preface) // one} of {pairs} pairs written, GOAWAY {names.get(goaway, goaway)}, "
      f"{'closed' if closed else 'still open'} after {time.monotonic() - start:.2f} s")
PY

# victim <round> <label>: another client's latency over 2 x secs.
victim() {
  local log="$dir/victim.log" out failed
  rm -f "$log"
  out=$(h2load -t1 -c4 -m1 --rps=50 -D $((2 * secs)) --log-file="$log" "$http/current-version" 2>&1)
  failed=$(awk '/^requests:/ {print $10 + $12 + $14}' <<<"$out")
  local p50 p99
  p50=$(percentile "$log" 0.5)
  p99=$(percentile "$log" 0.99)
  row "$1" "/current-version" "$2" "$(awk -F'\t' 'END {print NR}' "$log") answers" "$p50" "$p99" \
    "load $(load)${failed:+, $failed not succeeded}"
  echo "$2|$p50|$p99" >> "$dir/victims"
}
threads() { awk '/^Threads/ {print $2}' "/proc/$pid/status"; }
# The highest thread count of fontdock every 50 ms into $dir/threads; shell
# builtins only, so that it takes the same little from the quiet runs and the
# attacked ones.
watch_threads() {
  echo 0 > "$dir/threads"
  (exec 3<> <(:)
   most=0
   while kill -0 "$pid" 2>/dev/null; do
     while read -r key value _; do
       [ "$key" = Threads: ] || continue
       ((value > most)) && most=$value && echo "$most" > "$dir/threads"
       break
     done < "/proc/$pid/status"
     read -rt 0.05 -u 3 || true
   done) &
  sampler=$!
}
stop_threads() { kill "$sampler" 2>/dev/null; wait "$sampler" 2>/dev/null || true; sampler=; }
alone() {  # alone <round>: the other client by itself
  watch_threads
  victim "$1" "alone"
  stop_threads
  printf '      fontdock at most %s threads\n' "$(cat "$dir/threads")"
}
attacked() {  # attacked <round>: the attack and the other client together
  watch_threads
  local before
  before=$(grep -c "url: $http/local-fonts" "$root/app.log" || true)
  /usr/bin/python3 "$dir/reset.py" "$http_port" "$pairs" /local-fonts > "$dir/attack" &
  local attacker=$!
  victim "$1" "during the rapid reset"
  wait "$attacker"
  stop_threads
  local after
  after=$(grep -c "url: $http/local-fonts" "$root/app.log" || true)
  printf '      attack: %s; %d handlers started; fontdock at most %s threads\n' \
    "$(cat "$dir/attack")" $((after - before)) "$(cat "$dir/threads")"
}
echo
echo "== rapid reset: another client's latency alone (A) and during $pairs HEADERS+RST_STREAM pairs on one connection (B) =="
echo "   fontdock has $(threads) threads before"
: > "$dir/victims"
row round route client answers "p50 ms" "p99 ms" ""
for r in $(seq "$rounds"); do
  if ((r % 2)); then
    alone "$r"; attacked "$r"
  else
    attacked "$r"; alone "$r"
  fi
done
echo "median over the rounds, ms:"
for label in "alone" "during the rapid reset"; do
  awk -F'|' -v l="$label" '$1 == l {print $2}' "$dir/victims" | sort -n | awk '{v[NR]=$1} END {printf "%s", v[int((NR+1)/2)]}' > "$dir/m50"
  awk -F'|' -v l="$label" '$1 == l {print $3}' "$dir/victims" | sort -n | awk '{v[NR]=$1} END {printf "%s", v[int((NR+1)/2)]}' > "$dir/m99"
  printf '  %-24s p50 %8s  p99 %8s\n' "$label" "$(cat "$dir/m50")" "$(cat "$dir/m99")"
done

echo
echo "== requests: HTTP/1.1 (A) against HTTP/2 (B), 32 connections x 1 stream =="
row round route client requests/s "p50 ms" "p99 ms" ""
for r in $(seq "$rounds"); do
  for route in /current-version /local-fonts; do
    pair "$r" "$route" "plain" "$http$route" "$http$route" -c32 -m1
    pair "$r" "$route" "TLS" "$https$route" "$https$route" -c32 -m1
    # The local fonts cost a child process per request: no thousand at once on a shared machine.
    [ "$route" = /current-version ] || continue
    h2run "$r" "$route" "h2c 50 conns x 20 streams" "$http$route" -c50 -m20
    h2run "$r" "$route" "h2 TLS 50 conns x 20 streams" "$https$route" -c50 -m20
  done
done
echo "median ratio h2 / http/1.1 over the rounds:"
for route in /current-version /local-fonts; do
  for name in plain TLS; do
    awk -v r="$route" -v n="$name" '$1 == r && $2 == n {print $3}' "$ratios" | sort -n |
      awk -v r="$route" -v n="$name" '{v[NR]=$1} END {printf "  %-16s %-6s %s\n", r, n, v[int((NR+1)/2)]}'
  done
done

# A fixed count, so no request can go missing unnoticed.
echo
echo "h2load -n 20000 -c 50 -m 20, /current-version:"
for url in "$http/current-version" "$https/current-version"; do
  printf '  %-40s %s\n' "$url" "$(h2load -n 20000 -c 50 -m 20 "$url" 2>&1 | grep '^requests:')"
done
echo "app.log: $(grep -c ' url: ' "$root/app.log") request lines"
