"""Helpers of the Python benchmark scripts."""
import argparse, contextlib, json, os, shutil, signal, socket, subprocess, sys, tempfile, time, urllib.request

EXTS = (".ttf", ".otf", ".ttc", ".woff", ".woff2")
SAVED = "[save_fonts_local] fontInfo.json saved to local file successfully"


def load():
    """The load average printed beside every round."""
    return " ".join(open("/proc/loadavg").read().split()[:3])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def corpus(dirs, largest=None):
    """The font files below the folders, in a stable order; none larger than `largest` bytes."""
    out = []
    for d in dirs:
        for top, _, files in os.walk(d):
            out += [os.path.join(top, f) for f in files if f.lower().endswith(EXTS) and
                    (largest is None or os.path.getsize(os.path.join(top, f)) <= largest)]
    return sorted(out)


def make_root(root):
    """A data root with its own TLS pair and the catalogue version of this build."""
    for d in ("bin", "ssl", "fontsInfo"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=localhost", "-keyout", os.path.join(root, "ssl/fontdock.key"),
                    "-out", os.path.join(root, "ssl/fontdock.crt")], check=True, capture_output=True)
    with open(os.path.join(root, "fontsInfo/config.json"), "w") as f:
        f.write('{"cache_version":"1.0.5","custom_paths":[],"font_cache_count":20,'
                '"font_cache_size":1073741824,"upload_limit_size":104857600}')


def fresh_start(root):
    """No catalogue file, no previews, no log: the next start is a first one."""
    shutil.rmtree(os.path.join(root, "pathSvg"), ignore_errors=True)
    for f in ("fontsInfo/fontInfo.json", "app.log"):
        try:
            os.unlink(os.path.join(root, f))
        except FileNotFoundError:
            pass


def read_log(root):
    try:
        return open(os.path.join(root, "app.log"), errors="replace").read()
    except FileNotFoundError:
        return ""


def listed(port):
    """The paths /local-fonts lists."""
    with urllib.request.urlopen("http://127.0.0.1:%d/local-fonts" % port, timeout=60) as r:
        return {face["path"] for face in json.load(r)}


def arguments(doc):
    """The options every script takes: -r ROUNDS, -a ANCHOR_BUILD, BUILD and FONT_DIR..."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-r", "--rounds", type=int, default=1)
    ap.add_argument("-a", "--anchor")
    ap.add_argument("build")
    ap.add_argument("fonts", nargs="*")
    return ap


def builds_of(build, anchor):
    """(name, fontdock binary) of the build folder and, when given, the anchor's."""
    out = [("this", os.path.join(os.path.abspath(build), "src/fontdock"))]
    if anchor:
        out.append(("anchor", os.path.join(os.path.abspath(anchor), "src/fontdock")))
    return out


def set_up(args, font_sets, prefix):
    """The builds of the arguments, the corpus of their folders or `font_sets`
    (the script ends when it is empty) and a scratch folder under BENCH_TMP."""
    builds = builds_of(args.build, args.anchor)
    fonts = corpus(args.fonts or font_sets)
    if not fonts:
        sys.exit("no font files")
    return builds, fonts, tempfile.mkdtemp(prefix=prefix, dir=os.environ.get("BENCH_TMP", "/var/tmp"))


@contextlib.contextmanager
def running_fontdock(binary, root, mac, ready):
    """fontdock in the data root on free ports with the Mac tree `mac`, once
    its log holds `ready`: its process and HTTP port; killed at the end."""
    port = free_port()
    env = dict(os.environ, NO_COLOR="1", FONTDOCK_MAC_ROOT=mac)
    proc = subprocess.Popen([binary, "-p", str(port), "-s", str(free_port())], cwd=os.path.join(root, "bin"),
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while ready not in read_log(root):
            if proc.poll() is not None:
                sys.exit("fontdock ended at start:\n" + read_log(root))
            time.sleep(0.002)
        yield proc, port
    finally:
        proc.send_signal(signal.SIGKILL)
        proc.wait()
