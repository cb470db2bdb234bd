"""Helpers of the Python benchmark scripts."""
import json, os, shutil, socket, subprocess, urllib.request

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
