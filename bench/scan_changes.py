#!/usr/bin/python3
"""Folder changes made while fontdock's first start-up scan runs, and how long
the catalogue takes to show them once the scan is over.

    bench/scan_changes.py [-r ROUNDS] [-n PRESENT] [-c CASE]... [-a ANCHOR_BUILD] BUILD [FONT_DIR...]

Each run is a first start (no catalogue file, no previews) of BUILD/src/fontdock
in a Mac tree whose user font folder holds PRESENT font files (default 1320,
hard links to the corpus where the disk allows, copies otherwise). As soon as
the servers listen, and so while the scan runs, one case changes the folder,
one file every 10 ms:
    add K      K fonts copied in (K = 120, 150, 300)
    remove 150 150 of the present fonts removed
    random     120 random adds and removes, 20 draws per round
-c keeps only the named cases.
Once the scan has saved its file, /local-fonts is compared with the folder:
"wrong" counts the files missing from it plus those listed but gone, at the
scan's end + 5 s and + 30 s; "right after" is the time from the scan's end
until it first matched (polled every 100 ms, given up after 30 s). A run whose
changes were not all made before the scan ended is marked "late". Rounds
interleave BUILD and ANCHOR_BUILD and print the load average beside each.
Default corpus: the four packaged font sets. BENCH_TMP names the parent of the
scratch folder (default /var/tmp).
"""
import os, random, shutil, time

from bench_common import EXTS, SAVED, arguments, fresh_start, listed, load, make_root, read_log, running_fontdock, set_up

FONT_SETS = ["/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/truetype/inter-vf",
             "/usr/share/fonts/opentype/cantarell", "/usr/share/fonts/opentype/noto"]


def place(src, dst, link):
    if link:
        try:
            os.link(src, dst)
            return
        except OSError:
            pass
    shutil.copyfile(src, dst)


class Tree:
    def __init__(self, work, fonts, present):
        self.mac = os.path.join(work, "mac")
        self.home = os.path.join(self.mac, "Users/bench")
        self.folder = os.path.join(self.home, "Library/Fonts")
        self.fonts = fonts
        self.present = present

    def reset(self):
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(os.path.join(self.folder, "present"))
        os.makedirs(os.path.join(self.folder, "added"))
        for i in range(self.present):
            src = self.fonts[i % len(self.fonts)]
            place(src, os.path.join(self.folder, "present", "%04d-%s" % (i, os.path.basename(src))), True)

    def on_disk(self):
        out = set()
        for top, _, files in os.walk(self.folder):
            out |= {os.path.join(top, f) for f in files if f.lower().endswith(EXTS)}
        return out


def changes(case, tree, rng):
    """The list of (action, path) of one case."""
    kind, _, n = case.partition(" ")
    present = sorted(os.path.join(tree.folder, "present", f) for f in os.listdir(os.path.join(tree.folder, "present")))
    steps = []
    if kind == "add":
        for i in range(int(n)):
            src = tree.fonts[i % len(tree.fonts)]
            steps.append(("add", os.path.join(tree.folder, "added", "%04d-%s" % (i, os.path.basename(src))), src))
    elif kind == "remove":
        for p in rng.sample(present, int(n)):
            steps.append(("remove", p, None))
    else:
        removable = list(present)
        rng.shuffle(removable)
        added = []
        for i in range(120):
            if added and rng.random() < 0.25:
                steps.append(("remove", added.pop(rng.randrange(len(added))), None))
            elif rng.random() < 0.5:
                src = rng.choice(tree.fonts)
                p = os.path.join(tree.folder, "added", "r%04d-%s" % (i, os.path.basename(src)))
                added.append(p)
                steps.append(("add", p, src))
            else:
                steps.append(("remove", removable.pop(), None))
    return steps


def run(binary, root, tree, case, seed):
    fresh_start(root)
    tree.reset()
    steps = changes(case, tree, random.Random(seed))
    def log():
        return read_log(root)

    with running_fontdock(binary, root, tree.mac, "listening https") as (_, port):
        for action, path, src in steps:
            if action == "add":
                shutil.copyfile(src, path)
            else:
                os.unlink(path)
            time.sleep(0.01)
        late = SAVED in log()
        while SAVED not in log():
            time.sleep(0.01)
        end = time.monotonic()
        want = tree.on_disk()
        wrong5 = wrong30 = right_after = None
        while True:
            now = time.monotonic() - end
            wrong = len(want ^ listed(port))
            if wrong == 0 and right_after is None:
                right_after = now
            if wrong5 is None and now >= 5:
                wrong5 = wrong
            if now >= 30:
                wrong30 = wrong
                break
            if right_after is not None and wrong5 is not None:
                wrong30 = 0  # nothing changes the folder any more
                break
            time.sleep(0.1)
        text = log()
        return {"late": late, "wrong5": wrong5, "wrong30": wrong30, "right_after": right_after,
                "overflow": "Too many changes at once" in text, "files": len(want)}


def main():
    ap = arguments(__doc__)
    ap.add_argument("-c", "--case", action="append", help="only these cases (e.g. -c 'add 150' -c random)")
    ap.add_argument("-n", "--present", type=int, default=1320)
    a = ap.parse_args()
    builds, fonts, work = set_up(a, FONT_SETS, "scan-changes.")
    try:
        tree = Tree(work, fonts, a.present)
        roots = {}
        for name, _ in builds:
            roots[name] = os.path.join(tree.home, "fontdock-" + name)
            make_root(roots[name])
        print("machine: %d CPUs; corpus %d files; %d present; builds: %s" %
              (os.cpu_count(), len(fonts), a.present, ", ".join("%s=%s" % b for b in builds)))
        cases = ["add 120", "add 150", "add 300", "remove 150"] + ["random"] * 20
        if a.case:
            cases = [c for c in cases if c in a.case]
        rounds = a.rounds
        summary = {}
        for r in range(rounds):
            print("round %d" % (r + 1))
            for ci, case in enumerate(cases):
                order = builds if (r + ci) % 2 == 0 else builds[::-1]
                for name, binary in order:
                    res = run(binary, roots[name], tree, case, seed=1000 * r + ci)
                    ra = "%.1f s" % res["right_after"] if res["right_after"] is not None else "> 30 s"
                    print("  %-6s %-10s wrong +5 s %4d  +30 s %4d  right after %-7s overflow %-3s%s  [load %s]" %
                          (name, case, res["wrong5"], res["wrong30"], ra, "yes" if res["overflow"] else "no",
                           "  late" if res["late"] else "", load()), flush=True)
                    summary.setdefault((name, case), []).append(res)
        print("summary (all rounds):")
        for (name, case), results in summary.items():
            bad = [x for x in results if x["wrong30"]]
            print("  %-6s %-10s runs %3d  still wrong at +30 s: %3d runs (max %d)  wrong at +5 s: max %d  "
                  "overflow in %d  late %d" %
                  (name, case, len(results), len(bad), max(x["wrong30"] for x in results),
                   max(x["wrong5"] for x in results), sum(x["overflow"] for x in results),
                   sum(x["late"] for x in results)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
