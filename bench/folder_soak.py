#!/usr/bin/python3
"""A long churn of font folders under a running fontdock, folder moves and
links among the changes, and whether /local-fonts equals what a restart
lists once it stops.

    bench/folder_soak.py [-t SECONDS] [-p PAUSE] [-n COUNT] [-r ROUNDS] [-s SEED] [-a ANCHOR_BUILD] BUILD [FONT_DIR...]

Each run is a first start of BUILD/src/fontdock in a Mac tree whose user font
folder and shared font folder (/Library/Fonts) hold COUNT font files (default
2000, copies of the corpus) in nested folders. Once the start-up scan has
saved its file, the churn runs for SECONDS (default 300), one change after
another with PAUSE seconds between them (default 0.005):
    add        a font copied into a watched folder
    remove     a font removed
    rename     a font renamed, in its folder or into another
    overwrite  a font's bytes replaced in place by another font's
    mkdir      a folder made with 1 to 10 fonts, perhaps inside another
    mvdir      a folder renamed in place
    swapdir    a folder moved to the other watched font folder
    outdir     a folder moved out of the watched folders
    indir      a folder moved back in from outside
    rmdir      a folder removed with all it holds
    link       a link made in a watched folder to a folder: one moved out, one
               inside the watched folders, or one above it (a loop)
    relink     a link pointed at another such folder
    unlink     a link removed
    tolink     the user font folder moved into a synced folder, a link to it
               left in its place
    fromlink   that link replaced by the folder again
When it stops, /local-fonts is taken every 100 ms until it has not changed
for 3 s (at most 30 s); then fontdock is restarted on the same data root and
tree, and what it lists is what the earlier listings are compared with:
"missing" are paths it lists that were not listed, "stale" are listed paths
it does not list (each path as often as it lists it); "right after" is the
time until both are 0. "on disk" counts the font files a walk of the folders
finds without following links.
Rounds interleave BUILD and ANCHOR_BUILD with the same seed and print the
load average beside each. Default corpus: the packaged DejaVu, Cantarell and
Inter fonts (files over 5 MB left out). BENCH_TMP names the parent of the
scratch folder (default /var/tmp).
"""
import collections, json, os, random, shutil, sys, tempfile, time, urllib.request

from bench_common import EXTS, SAVED, arguments, builds_of, corpus, fresh_start, load, make_root, read_log, running_fontdock

FONT_SETS = ["/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/opentype/cantarell",
             "/usr/share/fonts/truetype/inter-vf"]
WEIGHTS = {"add": 26, "remove": 16, "rename": 14, "overwrite": 14, "mkdir": 8, "mvdir": 7, "swapdir": 6,
           "outdir": 3, "indir": 3, "rmdir": 3, "link": 3, "relink": 2, "unlink": 2, "tolink": 1, "fromlink": 1}


class Tree:
    """The font folders on disk and the choices made in them."""

    def __init__(self, work, fonts, rng):
        self.mac = os.path.join(work, "mac")
        self.home = os.path.join(self.mac, "Users/bench")
        self.roots = [os.path.join(self.home, "Library/Fonts"), os.path.join(self.mac, "Library/Fonts")]
        self.outside = os.path.join(work, "outside")
        self.synced = os.path.join(self.home, "Sync")
        self.fonts = fonts
        self.rng = rng
        self.serial = 0
        self.links = []

    def name(self, stem):
        self.serial += 1
        return "%s-%06d" % (stem, self.serial)

    def reset(self, count):
        for d in self.roots + [self.outside, self.synced]:
            if os.path.islink(d):
                os.unlink(d)
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
        self.links = []
        made = 0
        while made < count:
            folder = self.rng.choice(self.roots)
            for _ in range(self.rng.randrange(3)):
                subs = [e.path for e in os.scandir(folder) if e.is_dir()]
                if not subs:
                    break
                folder = self.rng.choice(subs)
            folder = os.path.join(folder, self.name("set"))
            os.makedirs(folder)
            for _ in range(min(count - made, self.rng.randint(5, 40))):
                self.copy_in(folder)
                made += 1
        self.survey()

    def copy_in(self, folder):
        src = self.rng.choice(self.fonts)
        path = os.path.join(folder, self.name("f") + os.path.splitext(src)[1])
        shutil.copyfile(src, path)
        return path

    def survey(self):
        """The folders and files as they are now (links are not followed below a font folder)."""
        self.files, self.folders, self.out_folders = [], [], []
        self.links = [l for l in self.links if os.path.islink(l)]
        for root in self.roots:
            for top, dirs, files in os.walk(root):
                if top != root:
                    self.folders.append(top)
                self.files += [os.path.join(top, f) for f in files if f.lower().endswith(EXTS)]
        self.out_folders = [e.path for e in os.scandir(self.outside) if e.is_dir()]

    def on_disk(self):
        out = set()
        for root in self.roots:
            for top, _, files in os.walk(root):
                out |= {os.path.join(top, f) for f in files if f.lower().endswith(EXTS)}
        return out

    def pick_file(self):
        while self.files:
            i = self.rng.randrange(len(self.files))
            self.files[i], self.files[-1] = self.files[-1], self.files[i]
            if os.path.exists(self.files[-1]):
                return self.files.pop()
            self.files.pop()
        return None

    def pick_folder(self):
        live = [f for f in self.folders if os.path.isdir(f)]
        return self.rng.choice(live) if live else None

    def some_watched_folder(self):
        return self.pick_folder() if self.rng.random() < 0.8 else self.rng.choice(self.roots)

    def link_target(self, where):
        """A folder for a link in `where` to lead to: one moved out, one of the
        watched folders, or one above `where`."""
        r = self.rng.random()
        if r < 0.5 and self.out_folders:
            return self.rng.choice(self.out_folders)
        if r < 0.85:
            return self.pick_folder() or self.roots[1]
        return os.path.dirname(where)

    def repoint(self, link, target):
        fresh = link + ".new"
        os.symlink(target, fresh)
        os.rename(fresh, link)

    def step(self, op):
        """Makes one change; False when there was nothing to make it on."""
        rng = self.rng
        if op == "add":
            self.files.append(self.copy_in(self.some_watched_folder() or self.roots[0]))
        elif op in ("remove", "rename", "overwrite"):
            path = self.pick_file()
            if not path:
                return False
            if op == "remove":
                os.unlink(path)
            elif op == "rename":
                folder = os.path.dirname(path) if rng.random() < 0.5 else self.some_watched_folder() or self.roots[0]
                dest = os.path.join(folder, self.name("r") + os.path.splitext(path)[1])
                os.rename(path, dest)
                self.files.append(dest)
            else:
                shutil.copyfile(rng.choice(self.fonts), path)
                self.files.append(path)
        elif op == "mkdir":
            folder = os.path.join(self.some_watched_folder() or self.roots[0], self.name("new"))
            os.makedirs(folder)
            for _ in range(rng.randint(1, 10)):
                self.copy_in(folder)
            self.survey()
        elif op in ("mvdir", "swapdir", "outdir", "rmdir"):
            folder = self.pick_folder()
            if not folder:
                return False
            if op == "mvdir":
                os.rename(folder, os.path.join(os.path.dirname(folder), self.name("mv")))
            elif op == "swapdir":
                other = self.roots[1] if folder.startswith(self.roots[0] + "/") else self.roots[0]
                os.rename(folder, os.path.join(other, self.name("sw")))
            elif op == "outdir":
                os.rename(folder, os.path.join(self.outside, self.name("out")))
            else:
                shutil.rmtree(folder)
            self.survey()
        elif op == "indir":
            if not self.out_folders:
                return False
            folder = self.out_folders.pop(rng.randrange(len(self.out_folders)))
            os.rename(folder, os.path.join(self.some_watched_folder() or self.roots[0], self.name("in")))
            self.survey()
        elif op == "link":
            where = self.some_watched_folder() or self.roots[0]
            link = os.path.join(where, self.name("ln"))
            os.symlink(self.link_target(where), link)
            self.links.append(link)
        elif op in ("relink", "unlink"):
            self.links = [l for l in self.links if os.path.islink(l)]
            if not self.links:
                return False
            link = self.links[rng.randrange(len(self.links))]
            if op == "relink":
                self.repoint(link, self.link_target(os.path.dirname(link)))
            else:
                os.unlink(link)
                self.links.remove(link)
        elif op == "tolink":
            if os.path.islink(self.roots[0]):
                return False
            moved = os.path.join(self.synced, self.name("Fonts"))
            os.rename(self.roots[0], moved)
            os.symlink(moved, self.roots[0])
            self.survey()
        elif op == "fromlink":
            if not os.path.islink(self.roots[0]):
                return False
            moved = os.readlink(self.roots[0])
            os.unlink(self.roots[0])
            os.rename(moved, self.roots[0])
            self.survey()
        return True


def proc_figures(pid):
    status = open("/proc/%d/status" % pid).read().split("\n")
    kib = {l.split(":")[0]: int(l.split()[1]) for l in status if l.startswith(("VmRSS", "VmHWM"))}
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    return kib.get("VmRSS", 0), kib.get("VmHWM", 0), cpu


def listed_counts(port):
    """How often /local-fonts lists each path."""
    with urllib.request.urlopen("http://127.0.0.1:%d/local-fonts" % port, timeout=60) as r:
        return collections.Counter(face["path"] for face in json.load(r))


def run(binary, root, tree, seconds, pause, fonts, seed):
    fresh_start(root)
    tree.rng.seed(seed)
    tree.serial = 0
    tree.reset(fonts)
    with running_fontdock(binary, root, tree.mac, SAVED) as (proc, port):
        ops = collections.Counter()
        ops_list = list(WEIGHTS)
        weights = [WEIGHTS[o] for o in ops_list]
        start = time.monotonic()
        next_note = start + 60
        while time.monotonic() - start < seconds:
            op = tree.rng.choices(ops_list, weights)[0]
            if tree.step(op):
                ops[op] += 1
            time.sleep(pause)
            if time.monotonic() >= next_note:
                rss, _, cpu = proc_figures(proc.pid)
                print("    %4d s: %6d changes, %5d font files on disk, RSS %.1f MB, cpu %.1f s  [load %s]" %
                      (time.monotonic() - start, sum(ops.values()), len(tree.on_disk()), rss / 1024, cpu, load()),
                      flush=True)
                next_note += 60
        churn = time.monotonic() - start
        end = time.monotonic()
        # The listings after the churn, each with when it was first seen.
        seen = []
        while time.monotonic() - end < 30:
            got = listed_counts(port)
            now = time.monotonic() - end
            if not seen or seen[-1][1] != got:
                seen.append((now, got))
            elif now - seen[-1][0] >= 3 and now >= 5:
                break
            time.sleep(0.1)
        rss, hwm, cpu = proc_figures(proc.pid)
        text = read_log(root)
    # The restart: the same build on the same data root and tree.
    os.unlink(os.path.join(root, "app.log"))
    with running_fontdock(binary, root, tree.mac, SAVED) as (_, port):
        want = listed_counts(port)

    def wrong(got):
        return sum((want - got).values()), sum((got - want).values())

    at5 = wrong(next((g for t, g in reversed(seen) if t <= 5), seen[0][1]))
    right_after = None
    for t, g in seen:
        if g == want and right_after is None:
            right_after = t
        elif g != want:
            right_after = None
    missing, stale = wrong(seen[-1][1])
    examples = sorted((want - seen[-1][1]).keys())[:3] + sorted((seen[-1][1] - want).keys())[:3]
    return {"examples": examples, "ops": ops, "churn": churn, "files": len(tree.on_disk()), "listed": sum(seen[-1][1].values()),
            "restart": sum(want.values()), "missing": missing, "stale": stale, "at5": at5,
            "right_after": right_after, "rss": rss, "hwm": hwm, "cpu": cpu,
            "overflows": text.count("Too many changes at once"),
            "folder_lines": text.count("[WatcherDirectories] Folder looked through:"),
            "added": text.count("[WatcherDirectories] Adding to fonts_local_map:"),
            "errors": text.count(" ERROR ")}


def main():
    ap = arguments(__doc__)
    ap.add_argument("-t", "--seconds", type=float, default=300)
    ap.add_argument("-p", "--pause", type=float, default=0.005)
    ap.add_argument("-n", "--count", type=int, default=2000, help="font files at start")
    ap.add_argument("-s", "--seed", type=int, default=31)
    a = ap.parse_args()
    builds = builds_of(a.build, a.anchor)
    fonts = corpus(a.fonts or FONT_SETS, largest=5 << 20)
    if not fonts:
        sys.exit("no font files")
    work = tempfile.mkdtemp(prefix="folder-soak.", dir=os.environ.get("BENCH_TMP", "/var/tmp"))
    try:
        tree = Tree(work, fonts, random.Random())
        roots = {}
        for name, _ in builds:
            roots[name] = os.path.join(tree.home, "Applications/fontdock-" + name)
            make_root(roots[name])
        print("machine: %d CPUs; corpus %d files; %d fonts at start; %.0f s of changes, %.3f s apart; builds: %s" %
              (os.cpu_count(), len(fonts), a.count, a.seconds, a.pause, ", ".join("%s=%s" % b for b in builds)),
              flush=True)
        for r in range(a.rounds):
            order = builds if r % 2 == 0 else builds[::-1]
            for name, binary in order:
                print("round %d, %s  [load %s]" % (r + 1, name, load()), flush=True)
                res = run(binary, roots[name], tree, a.seconds, a.pause, a.count, a.seed + r)
                total = sum(res["ops"].values())
                print("  %s: %d changes in %.0f s (%.0f/s): %s" %
                      (name, total, res["churn"], total / res["churn"],
                       ", ".join("%s %d" % (k, res["ops"][k]) for k in WEIGHTS)))
                ra = "%.2f s" % res["right_after"] if res["right_after"] is not None else "> 30 s"
                print("  %s: %d font files on disk, %d listed, %d listed by a restart; at +5 s %d missing, %d stale; "
                      "at the end %d missing, %d stale; right after %s" %
                      (name, res["files"], res["listed"], res["restart"], res["at5"][0], res["at5"][1],
                       res["missing"], res["stale"], ra))
                for path in res["examples"]:
                    print("    e.g. %s" % path)
                print("  %s: RSS %.1f MB (peak %.1f MB), cpu %.1f s; %d files read into the catalogue, %d overflows, "
                      "%d folder lines, %d ERROR lines  [load %s]" %
                      (name, res["rss"] / 1024, res["hwm"] / 1024, res["cpu"], res["added"], res["overflows"],
                       res["folder_lines"], res["errors"], load()), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
