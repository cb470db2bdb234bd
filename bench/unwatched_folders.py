#!/usr/bin/python3
"""What font folders that the watch limit keeps unwatched cost fontdock while
nothing changes, and how soon a font added to one shows.

    bench/unwatched_folders.py [-n FOLDERS] [-l LIMIT] [-t SECONDS] [-r ROUNDS] [-a ANCHOR_BUILD] BUILD [FONT_DIR...]

Each run is a first start of BUILD/src/fontdock in a user namespace of its
own (unshare -Ur) whose limit of inotify watches is LIMIT (default 50), in a
Mac tree whose user font folder holds FOLDERS folders (default 2000) of one
font each (hard links to the corpus where the disk allows): all but a few
cannot be watched. Once the start-up scan has saved its file and 5 s more
have passed, fontdock's CPU time and the growth of app.log are taken over
SECONDS (default 60) in which nothing changes ("idle"); then a font is copied
into the last folder and /local-fonts is polled every 50 ms until it lists it
("shown after", given up after 30 s). "named" counts the folders the WARN
lines about the limit name, once each or by the count a line gives. Rounds
interleave BUILD and ANCHOR_BUILD and print the load average beside each.
Default corpus: the packaged Cantarell fonts. BENCH_TMP names the parent of
the scratch folder (default /var/tmp).
"""
import os, re, shutil, signal, subprocess, sys, time

from bench_common import SAVED, arguments, fresh_start, free_port, listed, load, make_root, read_log, set_up

FONT_SETS = ["/usr/share/fonts/opentype/cantarell"]


def place(src, dst):
    try:
        os.link(src, dst)
    except OSError:
        shutil.copyfile(src, dst)


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def folders_named(text):
    n = 0
    for m in re.finditer(r'\[WatcherDirectories\] Cannot watch (\d+ folders|")', text):
        n += 1 if m.group(1) == '"' else int(m.group(1).split()[0])
    return n


def run(binary, root, mac, folders, limit, seconds, fonts):
    fresh_start(root)
    port = free_port()
    env = dict(os.environ, NO_COLOR="1", FONTDOCK_MAC_ROOT=mac)
    command = "echo %d > /proc/sys/user/max_inotify_watches && exec \"$0\" -p %d -s %d" % (limit, port, free_port())
    proc = subprocess.Popen(["unshare", "-Ur", "sh", "-c", command, binary], cwd=os.path.join(root, "bin"), env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while SAVED not in read_log(root):
            if proc.poll() is not None:
                sys.exit("fontdock ended at start:\n" + read_log(root))
            time.sleep(0.01)
        time.sleep(5)
        cpu0, log0, t0 = cpu_seconds(proc.pid), os.path.getsize(os.path.join(root, "app.log")), time.monotonic()
        time.sleep(seconds)
        cpu1, log1, t1 = cpu_seconds(proc.pid), os.path.getsize(os.path.join(root, "app.log")), time.monotonic()
        late = os.path.join(folders[-1], "Late" + os.path.splitext(fonts[0])[1])
        shutil.copyfile(fonts[0], late)
        added = time.monotonic()
        shown = None
        while time.monotonic() - added < 30:
            if late in listed(port):
                shown = time.monotonic() - added
                break
            time.sleep(0.05)
        os.unlink(late)
        text = read_log(root)
        return {"cpu": (cpu1 - cpu0) / (t1 - t0), "log": (log1 - log0) * 60 / (t1 - t0), "shown": shown,
                "named": folders_named(text), "warn_lines": text.count("[WatcherDirectories] Cannot watch")}
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()


def main():
    ap = arguments(__doc__)
    ap.add_argument("-n", "--folders", type=int, default=2000)
    ap.add_argument("-l", "--limit", type=int, default=50)
    ap.add_argument("-t", "--seconds", type=float, default=60)
    a = ap.parse_args()
    if subprocess.run(["unshare", "-Ur", "true"]).returncode != 0:
        sys.exit("no user namespaces here")
    builds, fonts, work = set_up(a, FONT_SETS, "unwatched.")
    try:
        mac = os.path.join(work, "mac")
        user = os.path.join(mac, "Users/bench/Library/Fonts")
        folders = []
        for i in range(a.folders):
            folders.append(os.path.join(user, "f%05d" % i))
            os.makedirs(folders[-1])
            src = fonts[i % len(fonts)]
            place(src, os.path.join(folders[-1], os.path.basename(src)))
        roots = {}
        for name, _ in builds:
            roots[name] = os.path.join(mac, "Users/bench/Applications/fontdock-" + name)
            make_root(roots[name])
        print("machine: %d CPUs; %d folders of one font; watch limit %d; %.0f s idle; builds: %s" %
              (os.cpu_count(), a.folders, a.limit, a.seconds, ", ".join("%s=%s" % b for b in builds)), flush=True)
        for r in range(a.rounds):
            order = builds if r % 2 == 0 else builds[::-1]
            for name, binary in order:
                print("round %d, %s  [load %s]" % (r + 1, name, load()), flush=True)
                res = run(binary, roots[name], mac, folders, a.limit, a.seconds, fonts)
                shown = "%.2f s" % res["shown"] if res["shown"] is not None else "> 30 s"
                print("  %s: idle %.2f%% of a core, app.log +%.0f KB a minute; %d folders named in %d WARN lines; "
                      "a font added shown after %s  [load %s]" %
                      (name, res["cpu"] * 100, res["log"] / 1024, res["named"], res["warn_lines"], shown, load()),
                      flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
