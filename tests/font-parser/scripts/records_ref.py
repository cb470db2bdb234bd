"""Reference records of font files, computed independently with fontTools.

Usage: records_ref.py ALL_FACES(0|1) FONT... ; prints one JSON object per line:
{"path": ..., "records": [...]} with every field of each record; a random
PostScript base is written as "<R>", and previews as
{"empty": bool, "width": W or null, "height": H or null} (null where the
reference does not compute it).
"""
import json
import struct
import sys

from fontTools.pens.boundsPen import ControlBoundsPen
from fontTools.ttLib import TTFont

RANDOM = "<R>"
CHINESE_LANGS = [0x0804, 0x0C04, 0x1404, 0x0404, 0x1004]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


# ---- names ------------------------------------------------------------------

def name_records(raw):
    """Records in table order up to the first unreadable one."""
    if raw is None or len(raw) < 6:
        return []
    version, count, storage_offset = struct.unpack(">HHH", raw[:6])
    if version > 1 or 6 + 12 * count > len(raw) or storage_offset > len(raw):
        return []
    storage = raw[max(storage_offset, 6 + 12 * count):]
    out = []
    for i in range(count):
        p, e, l, n, length, off = struct.unpack(">6H", raw[6 + 12 * i: 18 + 12 * i])
        if p > 4 or off + length > len(storage):
            break
        out.append((p, e, l, n, storage[off:off + length]))
    return out


def decode(p, e, data):
    if p == 0 or (p == 3 and e in (0, 1)):
        try:
            return data[: len(data) // 2 * 2].decode("utf-16-be", "strict")
        except UnicodeDecodeError:
            return ""
    if e == 25:
        if len(data) >= 3 and data[:3] == b"\xef\xbb\xbf":
            return data[3:].decode("utf-8", "replace")
        if len(data) >= 2 and data[:2] == b"\xff\xfe":
            return data[2:].decode("utf-16-le", "replace")
        if len(data) >= 2 and data[:2] == b"\xfe\xff":
            return data[2:].decode("utf-16-be", "replace")
        return data.decode("gb18030", "replace")
    try:
        return data.decode("utf-8", "strict")
    except UnicodeDecodeError:
        return ""


def candidates(records, name_id):
    kept = [r for r in records if r[3] == name_id]
    chinese = None
    for lang in CHINESE_LANGS:
        chinese = next((r for r in kept if r[0] == 3 and r[2] == lang), None)
        if chinese:
            break
    if not chinese:
        chinese = next((r for r in kept if r[1] == 25), None)
    english = (next((r for r in kept if r[0] == 3 and r[2] == 0x0409), None)
               or next((r for r in kept if r[0] == 1 and r[1] == 0 and r[2] == 0), None)
               or next((r for r in kept if r[0] == 3 and r[2] == 0x0809), None))
    en = decode(english[0], english[1], english[4]) if english else None
    zh = decode(chinese[0], chinese[1], chinese[4]) if chinese else None
    fb = decode(kept[0][0], kept[0][1], kept[0][4]) if (en is None and zh is None and kept) else None
    return {"en": en, "zh": zh, "fb": fb, "names": [decode(r[0], r[1], r[4]) for r in kept]}


def first(*values, default=""):
    for v in values:
        if v is not None:
            return v
    return default


def choose_style(c17, c2, inst=None):
    pre = (inst["en"], inst["zh"]) if inst else ()
    return first(*pre, c17["en"], c17["zh"], c17["fb"], c2["en"], c2["zh"], c2["fb"])


def base_of(n):
    return first(n[6]["en"], n[6]["zh"], n[1]["en"], n[16]["en"], default=None)


def postscript(n, inst, collection):
    if collection:
        return first(n[6]["en"], n[6]["zh"])
    base = base_of(n)
    base = RANDOM if base is None else base
    return base.replace(" ", "") + "-" + choose_style(n[17], n[2], inst)


def used_postscript(n, inst, collection):
    others = ""
    seen = set()
    for t in n[6]["names"]:
        if n[6]["en"] is not None and t == n[6]["en"]:
            continue
        if t in seen:
            continue
        seen.add(t)
        others += ("," if others else "") + t
    if collection:
        return others
    base = base_of(n)
    base = RANDOM if base is None else base
    short = base.split("-", 1)[0].replace(" ", "") + "-" + choose_style(n[17], n[2], inst)
    return short + "," + base + ("," + others if others else "")


# ---- tables -----------------------------------------------------------------

def raw(font, tag):
    try:
        return font.reader[tag] if tag in font.reader else None
    except Exception:
        return None


OS2_MIN = [78, 86, 96, 96, 96, 100]


def os2_values(font):
    d = raw(font, "OS/2")
    if d is None or len(d) < 2:
        return None
    v = struct.unpack(">H", d[:2])[0]
    if v > 5 or len(d) < OS2_MIN[v]:
        return None
    weight, width = struct.unpack(">HH", d[4:8])
    fs = struct.unpack(">H", d[62:64])[0]
    return weight, width, fs


def monospace(font, num_glyphs):
    d = raw(font, "post")
    if d is None or len(d) < 32:
        return False
    v = struct.unpack(">I", d[:4])[0]
    if v not in (0x10000, 0x20000, 0x25000, 0x30000, 0x40000):
        return False
    if v == 0x20000:
        if len(d) < 34 or 34 + 2 * struct.unpack(">H", d[32:34])[0] > len(d):
            return False
    return struct.unpack(">I", d[12:16])[0] != 0


def fvar_data(font):
    d = raw(font, "fvar")
    if d is None or len(d) < 16:
        return None
    ver, axes_off, _, axis_count, _, inst_count, inst_size = struct.unpack(">IHHHHHH", d[:16])
    if ver != 0x10000 or axis_count == 0 or axes_off + 20 * axis_count > len(d):
        return None
    if inst_size not in ((axis_count * 4 + 4) & 0xFFFF, (axis_count * 4 + 6) & 0xFFFF):
        return None
    axes = [struct.unpack(">4s", d[axes_off + 20 * a: axes_off + 20 * a + 4])[0].decode("latin-1")
            for a in range(axis_count)]
    inst_bytes = d[axes_off + 20 * axis_count:]
    has_ps = inst_size == axis_count * 4 + 6
    need = 4 + 4 * axis_count + (2 if has_ps else 0)
    instances = []
    for i in range(inst_count):
        at = i * inst_size
        if at + need > len(inst_bytes):
            break
        sub = struct.unpack(">H", inst_bytes[at:at + 2])[0]
        coords = [(axes[a], f32(struct.unpack(">i", inst_bytes[at + 4 + 4 * a: at + 8 + 4 * a])[0] / 65536.0))
                  for a in range(axis_count)]
        instances.append((sub, coords))
    return instances


# ---- previews ---------------------------------------------------------------

def lookup(font, ch):
    if "cmap" not in font:
        return None
    for t in font["cmap"].tables:
        p, e, fmt = t.platformID, t.platEncID, t.format
        if p > 4:
            return None
        if not (p == 0 or (p == 3 and e == 1) or (p == 3 and e == 10 and fmt in (12, 13))):
            continue
        g = t.cmap.get(ord(ch)) if hasattr(t, "cmap") else None
        if g is not None:
            return g
    return None


def preview(font, text, variable_instance):
    """Expected emptiness, and width/height where the reference can tell."""
    upem = font["head"].unitsPerEm
    s = f32(12.0 / upem)
    pen_x = 0.0
    tx = 0.0
    top = bottom = 0.0
    gs = font.getGlyphSet()
    exact_box = "glyf" in font and "gvar" not in font
    for ch in text:
        if ch == " ":
            pen_x = f32(pen_x + f32(3.0 / s))
            continue
        g = lookup(font, ch)
        if g is None:
            return {"empty": True}
        pen = ControlBoundsPen(gs)
        if "glyf" in font:
            # The stored points as they are (the glyph set would move them to the hmtx side bearing).
            font["glyf"][g].draw(pen, font["glyf"])
        else:
            gs[g].draw(pen)
        if pen.bounds is None:
            return {"empty": True}
        if "glyf" in font and font["glyf"][g].numberOfContours == 0:
            return {"empty": True}
        xmin, ymin, xmax, ymax = pen.bounds
        if any(v != int(v) for v in pen.bounds):
            exact_box = False
        if tx == 0.0:
            tx = f32(float(((-int(xmin) + 0x8000) & 0xFFFF) - 0x8000) * s)
        bottom = min(bottom, ymin)
        top = max(top, ymax)
        pen_x = f32(pen_x + font["hmtx"][g][0])
    vary = variable_instance and ("HVAR" in font or "gvar" in font or "CFF2" in font)
    return {"empty": False,
            "width": None if vary else f32(pen_x * s),
            "height": f32(f32(top - bottom) * s) if exact_box and not vary else None,
            "matrix": [s, -s, tx, f32(top * s)] if exact_box and not vary else None}


# ---- records ----------------------------------------------------------------

def names_of(records):
    return {i: candidates(records, i) for i in (6, 1, 16, 17, 2)}


def face_record(font, collection):
    recs = name_records(raw(font, "name"))
    n = names_of(recs)
    family = first(n[16]["en"], n[16]["zh"], n[16]["fb"], n[1]["en"], n[1]["zh"], n[1]["fb"])
    lfamily = first(n[16]["zh"], n[16]["en"], n[16]["fb"], n[1]["zh"], n[1]["en"], n[1]["fb"])
    style = choose_style(n[17], n[2])
    os2 = os2_values(font)
    width, weight, italic = (5.0, 400.0, False)
    if os2:
        weight = float(os2[0])
        width = float(os2[1]) if 1 <= os2[1] <= 9 else 5.0
        italic = bool(os2[2] & 1)
    return {
        "family": family,
        "family_svg": preview(font, lfamily, False),
        "localized_family": lfamily,
        "localized_style": first(n[17]["zh"], n[17]["en"], n[2]["zh"], n[2]["en"]),
        "postscript_name": postscript(n, None, collection),
        "style": style,
        "style_svg": preview(font, style, False),
        "used_post_script_name": used_postscript(n, None, collection),
        "width": width, "weight": weight,
        "is_variable": fvar_data(font) is not None,
        "italic": italic,
        "monospace": monospace(font, font["maxp"].numGlyphs),
    }


def variable_records(font):
    recs = name_records(raw(font, "name"))
    n = names_of(recs)
    family = first(n[16]["en"], n[16]["zh"], n[16]["fb"], n[1]["en"], n[1]["zh"], n[1]["fb"])
    lfamily = first(n[16]["zh"], n[16]["en"], n[16]["fb"], n[1]["zh"], n[1]["en"], n[1]["fb"])
    entries = []
    for sub, coords in fvar_data(font):
        key = candidates(recs, sub)
        for e in entries:
            if e[0] == key:
                e[1] = coords
                break
        else:
            entries.append([key, coords])
    os2 = os2_values(font)
    out = []
    fsvg = preview(font, lfamily, False)
    for key, coords in entries:
        style = choose_style(n[17], n[2], key)
        width, weight = (5.0, 400.0)
        if os2:
            weight = float(os2[0])
            width = float(os2[1]) if 1 <= os2[1] <= 9 else 5.0
        italic = False
        for tag, v in coords:
            if tag == "wdth":
                width = v
            elif tag == "wght":
                weight = v
            elif tag in ("slnt", "ital"):
                italic = v != 0
        out.append({
            "family": family, "family_svg": fsvg, "localized_family": lfamily, "localized_style": style,
            "postscript_name": postscript(n, key, False), "style": style,
            "style_svg": preview(font, style, True),
            "used_post_script_name": used_postscript(n, key, False),
            "width": width, "weight": weight, "is_variable": True, "italic": italic,
            "monospace": monospace(font, font["maxp"].numGlyphs),
        })
    return out


def records_of(path, all_faces):
    data = open(path, "rb").read()
    try:
        if all_faces or data[:4] == b"ttcf":
            out = []
            index = 0
            while True:
                try:
                    font = TTFont(path, fontNumber=index, lazy=True)
                    font["head"]
                except Exception:
                    break
                out.append(face_record(font, True))
                index += 1
                if data[:4] != b"ttcf":
                    break
            return out
        font = TTFont(path, lazy=True)
        if fvar_data(font) is None:
            return [face_record(font, False)]
        return variable_records(font)
    except Exception:
        return []


def main():
    all_faces = sys.argv[1] == "1"
    for path in sys.argv[2:]:
        print(json.dumps({"path": path, "records": records_of(path, all_faces)}, ensure_ascii=False))


main()
