#!/usr/bin/env bash
# kill -9 during uploads: does the upload cache ever lose what it acknowledged,
# or keep a stored file that no record names?
#   bench/upload_kills.sh [-n TRIALS] [-s SEED] [-w LO:HI] BUILD [FONT_FILE_OR_FOLDER...]
# BUILD is a build folder (its src/fontdock is run). Two campaigns of TRIALS
# uploads each (default 20), every upload killed with SIGKILL at a random
# moment between LO and HI times (default 0:1.25) the time that an unkilled
# upload of the same file takes, counted from the start of its request; a
# window such as 0.7:1.1 aims at the end of the request, where the cache
# changes:
#   same-key  every upload carries the key of the one before (replacement)
#   evicting  a new key into a cache of font_cache_count 3 (eviction)
# After each kill the service is started again, and /cache-fonts and the cache
# folder must show either the state before the upload or the state after it,
# every record with its file intact. A trial counts as a lost upload when it
# shows neither, or the state before an upload that was answered with success.
# Files in the cache folder that no record names count as orphans. Every trial
# is printed with the load average, then the totals; the exit status is 1 when
# an upload was lost or an orphan stayed. The data root lies on the disk of the
# build folder (or BENCH_DIR), never on tmpfs. Default corpus: the four
# packaged font sets.
set -euo pipefail
source "$(dirname "$0")/common.sh"
trials=20
seed=$RANDOM
window=0:1.25
usage() { sed -n '2,21p' "$0" >&2; exit 2; }
while getopts n:s:w: opt; do
  case $opt in
    n) trials=$OPTARG ;;
    s) seed=$OPTARG ;;
    w) window=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ $# -ge 1 ] || usage
build=$(cd "$1" && pwd)
bin=$build/src/fontdock
[ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }
shift
corpus=("$@")
[ ${#corpus[@]} -gt 0 ] || corpus=("${FONT_SETS[@]}")
dir=$(mktemp -d "${BENCH_DIR:-$build}/fontdock-kills.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fs=$(df -T "$dir" | awk 'NR==2 {print $2}')
[ "$fs" != tmpfs ] || { echo "$dir is on tmpfs: give BENCH_DIR on a disk" >&2; exit 1; }
find "${corpus[@]}" -type f \( -iname '*.ttf' -o -iname '*.otf' -o -iname '*.ttc' -o -iname '*.otc' \) | sort > "$dir/corpus"
[ -s "$dir/corpus" ] || { echo "no font files in ${corpus[*]}" >&2; exit 1; }
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -keyout "$dir/fontdock.key" -out "$dir/fontdock.crt" 2>/dev/null
echo "$(nproc) cores, $fs at $dir, $(wc -l < "$dir/corpus") font files, seed $seed, kill window $window"

/usr/bin/python3 - "$bin" "$dir" "$trials" "$seed" "$window" <<'PY'
import hashlib, json, os, random, shutil, signal, socket, subprocess, sys, time

bin_path, work, trials, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
lo, hi = (float(x) for x in sys.argv[5].split(":"))
rng = random.Random(seed)
files = [l.strip() for l in open(os.path.join(work, "corpus")) if l.strip()]

def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def digest(path):
    try:
        with open(path, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()[:12]
    except OSError:
        return "missing"

class Service:
    def __init__(self, name, count_limit):
        self.root = os.path.join(work, name)
        for sub in ("bin", "ssl", "fontsInfo", "mac"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
        for f in ("fontdock.key", "fontdock.crt"):
            shutil.copy(os.path.join(work, f), os.path.join(self.root, "ssl", f))
        with open(os.path.join(self.root, "fontsInfo/config.json"), "w") as f:
            json.dump({"cache_version": "1.0.5", "custom_paths": [], "font_cache_count": count_limit,
                       "font_cache_size": 1073741824, "upload_limit_size": 104857600}, f)
        self.proc = None

    def start(self):
        self.port = free_port()
        env = dict(os.environ, FONTDOCK_MAC_ROOT=os.path.join(self.root, "mac"), NO_COLOR="1")
        self.proc = subprocess.Popen([bin_path, "-p", str(self.port), "-s", str(free_port())],
                                     cwd=os.path.join(self.root, "bin"), env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                sys.exit("fontdock ended at start; see %s/app.log" % self.root)
            r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", self.url("/current-version")],
                               capture_output=True, text=True)
            if r.stdout == "200":
                time.sleep(0.3)  # let the start-up tasks settle, as before the timed uploads
                return
            time.sleep(0.02)
        sys.exit("fontdock did not start")

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.proc = None

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def upload_command(self, path, key):
        return ["curl", "-s", "-w", " %{http_code}", "-F", "font=@" + path, "-F", "key=" + key, self.url("/upload-font")]

    def upload(self, path, key):
        r = subprocess.run(self.upload_command(path, key), capture_output=True, text=True)
        if not r.stdout.endswith('"success","message":""} 200'):
            sys.exit("upload failed: " + r.stdout)

    def swept(self):
        """How many orphans the start-up load has removed so far."""
        try:
            return open(os.path.join(self.root, "app.log"), errors="replace").read().count("Removed orphan font cache")
        except OSError:
            return 0

    def state(self):
        """{key: (content digest, createTime)} as listed, and the orphans of the cache folder."""
        r = subprocess.run(["curl", "-s", self.url("/cache-fonts")], capture_output=True, text=True)
        records = json.loads(r.stdout)
        state = {rec["key"]: (digest(rec["filePath"]), rec["createTime"]) for rec in records}
        named = {os.path.basename(rec["filePath"]) for rec in records}
        folder = os.path.join(self.root, "cacheFonts")
        orphans = [n for n in os.listdir(folder) if n != "cacheFontItems2.json" and n not in named]
        return state, orphans

# How long an unkilled upload of each file takes, in a service of its own.
timing = Service("timing", 1000)
timing.start()
duration = {}
for path in files:
    runs = []
    for _ in range(3):
        t = time.monotonic()
        timing.upload(path, "t")
        runs.append(time.monotonic() - t)
    duration[path] = sorted(runs)[1]
timing.kill()
print("unkilled upload of the smallest file %.1f ms, of the largest %.1f ms, load %s" %
      (1000 * duration[min(files, key=os.path.getsize)], 1000 * duration[max(files, key=os.path.getsize)], load()))

def campaign(name, count_limit, key_of):
    svc = Service(name, count_limit)
    svc.start()
    for i in range(count_limit if name == "evicting" else 1):
        svc.upload(files[i % len(files)], key_of(-1 - i))
        time.sleep(0.002)  # distinct createTime
    before, _ = svc.state()
    totals = {"old": 0, "new": 0, "acked": 0, "lost": 0, "neither": 0, "orphans": 0, "swept": 0}
    print("%-9s %5s %9s %8s %5s %-8s %6s %7s" % (name, "trial", "size", "kill at", "ack", "after", "swept", "orphans"))
    for t in range(trials):
        path = rng.choice(files)
        key = key_of(t)
        content = digest(path)
        # The state after the upload, when it is saved.
        after = {k: v[0] for k, v in before.items()}
        if len(after) >= count_limit:
            oldest = min(before, key=lambda k: before[k][1])
            del after[oldest]
        after.pop(key, None)
        after[key] = content
        old = {k: v[0] for k, v in before.items()}
        delay = rng.uniform(lo * duration[path], hi * duration[path])
        curl = subprocess.Popen(svc.upload_command(path, key), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True)
        time.sleep(delay)
        svc.kill()
        out = curl.communicate()[0]
        acked = out.endswith('"success","message":""} 200')
        swept = svc.swept()
        svc.start()
        state, orphans = svc.state()
        swept = svc.swept() - swept
        now = {k: v[0] for k, v in state.items()}
        if now == after:
            outcome = "new"
        elif now == old:
            outcome = "old"
        else:
            outcome = "neither"
        # Neither state: the upload before this one, which was kept, is gone.
        lost = (acked and outcome != "new") or outcome == "neither"
        totals[outcome] += 1
        totals["acked"] += acked
        totals["lost"] += lost
        totals["orphans"] += len(orphans)
        totals["swept"] += swept
        print("%-9s %5d %9d %6.1fms %5s %-8s %6d %7d  load %s%s" %
              (name, t + 1, os.path.getsize(path), 1000 * delay, "yes" if acked else "no",
               outcome + ("!" if lost else ""), swept, len(orphans), load(),
               "" if outcome != "neither" else "  listed %s, expected %s or %s" % (now, old, after)))
        before = state
    svc.kill()
    return totals

results = {"same-key": campaign("same-key", 20, lambda t: "K"),
           "evicting": campaign("evicting", 3, lambda t: "E%d" % t)}
failed = False
for name, r in results.items():
    print("%-9s %d trials: %d acknowledged, %d kept the old state, %d the new, %d neither; "
          "%d uploads lost; %d files left by a kill removed at the next start, %d orphan files after it" %
          (name, trials, r["acked"], r["old"], r["new"], r["neither"], r["lost"], r["swept"], r["orphans"]))
    failed = failed or r["lost"] or r["orphans"]
sys.exit(1 if failed else 0)
PY
