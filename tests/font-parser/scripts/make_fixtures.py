"""Builds the small test fonts with fontTools' FontBuilder into the folder given as argument.

Name tables are written raw so that record order, platforms and encodings are exactly as listed.
"""
import struct
import sys
from pathlib import Path

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont, newTable
from fontTools.ttLib.tables.DefaultTable import DefaultTable
from fontTools.ttLib.ttCollection import TTCollection

OUT = Path(sys.argv[1])
OUT.mkdir(parents=True, exist_ok=True)

ZITI = "\u5b57\u4f53"  # the Chinese word for font
CU = "\u7c97"  # bold
XI = "\u7ec6"  # thin


def u16be(s):
    return s.encode("utf-16-be")


def raw_name_table(records):
    """records: (platform, encoding, language, name_id, bytes) in table order."""
    storage = b""
    head = struct.pack(">HHH", 0, len(records), 6 + 12 * len(records))
    recs = b""
    for p, e, l, n, data in records:
        recs += struct.pack(">HHHHHH", p, e, l, n, len(data), len(storage))
        storage += data
    t = DefaultTable("name")
    t.data = head + recs + storage
    return t


def win(name_id, text, lang=0x0409):
    return (3, 1, lang, name_id, u16be(text))


def rect_glyph(x0, y0, x1, y1):
    pen = TTGlyphPen(None)
    pen.moveTo((x0, y0))
    pen.lineTo((x1, y0))
    pen.lineTo((x1, y1))
    pen.lineTo((x0, y1))
    pen.closePath()
    return pen.glyph()


def curve_glyph():
    # Two off-curve points in a row: the outline needs implied on-curve points.
    pen = TTGlyphPen(None)
    pen.moveTo((50, 0))
    pen.qCurveTo((450, 0), (450, 600), (250, 700))
    pen.lineTo((50, 700))
    pen.closePath()
    return pen.glyph()


def empty_glyph():
    return TTGlyphPen(None).glyph()


def base_font(upem, chars, extra_glyphs=None, advance=600):
    """A TrueType font mapping each character to a rectangle glyph of its own."""
    order = [".notdef", "space"]
    glyphs = {".notdef": rect_glyph(0, 0, 400, 700), "space": empty_glyph()}
    cmap = {0x20: "space"}
    metrics = {".notdef": (advance, 0), "space": (advance // 2, 0)}
    for i, ch in enumerate(chars):
        g = "g%04x" % ord(ch)
        if g in glyphs:
            continue
        order.append(g)
        # Shapes differ a little per glyph so that the boxes show up in the previews.
        glyphs[g] = rect_glyph(100 + (i % 3) * 10, -(i % 2) * 50, 500, 700 + (i % 4) * 20)
        cmap[ord(ch)] = g
        metrics[g] = (advance, 100 + (i % 3) * 10)
    for name, (glyph, ch, adv) in (extra_glyphs or {}).items():
        order.append(name)
        glyphs[name] = glyph
        if ch is not None:
            cmap[ord(ch)] = name
        metrics[name] = (adv, 0)
    fb = FontBuilder(upem, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap(cmap)
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    return fb


LATIN = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-"


def finish(fb, name_records, path, os2=None, post=True, fixed_pitch=0):
    fb.setupNameTable({"familyName": "X", "styleName": "Y"})
    if os2 is not None:
        fb.setupOS2(**os2)
    if post:
        fb.setupPost(isFixedPitch=fixed_pitch)
    font = fb.font
    font["name"] = raw_name_table(name_records)
    if os2 is None and "OS/2" in font:
        del font["OS/2"]
    if not post and "post" in font:
        del font["post"]
    font.save(str(OUT / path))


# Simple Latin font with 2048 units per em, used for the exact previews.
fb = base_font(2048, "AB", {"curve": (curve_glyph(), "C", 500), "blank": (empty_glyph(), "E", 500)})
finish(fb, [win(1, "Demo Sans"), win(2, "Bold"), win(4, "Demo Sans Bold"), win(6, "Demo-BoldMT")],
       "latin2048.ttf", os2=dict(usWeightClass=350, usWidthClass=7, fsSelection=0x01), fixed_pitch=1)

# Chinese names: Windows PRC and US records; GBK, UTF-8 BOM, UTF-16LE and UTF-16BE under encoding 25.
for tag, data in {
    "gbk": (ZITI + "A").encode("gbk"),
    "utf8bom": b"\xef\xbb\xbf" + (ZITI + "B").encode("utf-8"),
    "utf16le": b"\xff\xfe" + (ZITI + "C").encode("utf-16-le"),
    "utf16be": b"\xfe\xff" + (ZITI + "D").encode("utf-16-be"),
}.items():
    fb = base_font(1000, LATIN + ZITI + "ABCD" + CU + XI)
    recs = [
        win(1, "Enc Demo"),
        (3, 25, 0x0411, 1, data),       # found by its encoding: no Windows Chinese record
        win(2, "Regular"),
        (3, 25, 0x0804, 2, CU.encode("gbk")),  # PRC language on encoding 25: decoded as GBK
        win(6, "EncDemo-" + tag),
        (3, 25, 0x0411, 16, data),       # typographic family only in the encoding 25 form
    ]
    finish(fb, recs, "enc25_%s.ttf" % tag, os2=dict(usWeightClass=400, usWidthClass=5))

# Windows Chinese records in every preferred language, Hong Kong first in the table.
fb = base_font(1000, LATIN + ZITI + CU + XI)
finish(fb, [
    win(1, "HK Name", 0x0C04), win(1, "Win Demo"), win(1, ZITI, 0x0804), win(1, "TW Name", 0x0404),
    win(2, "Regular"), win(2, CU, 0x0404), win(6, "WinDemo-Regular"), win(6, "WinDemo-Alt", 0x0804),
    win(6, "WinDemo-Alt", 0x0404), win(6, "", 0x0411),
], "win_chinese.ttf", os2=dict(usWeightClass=700, usWidthClass=0))

# Macintosh records only, one of them not UTF-8; a third record on platform 7 ends the walk.
fb = base_font(1000, LATIN)
finish(fb, [
    (1, 0, 0, 1, b"Mac Demo"), (1, 0, 0, 2, b"\xc3\x28"), (7, 0, 0, 6, b"Hidden"), (3, 1, 0x0409, 6, u16be("Hidden-PS")),
], "mac_names.ttf", os2=dict(usWeightClass=0, usWidthClass=10))

# No OS/2, no post, only a Japanese family name and no PostScript name.
fb = base_font(1000, LATIN + ZITI)
finish(fb, [win(1, "Japanese Only", 0x0411), win(2, "Book", 0x0411)], "no_os2_post.ttf", os2=None, post=False)

# No names at all, and a face whose family has a character without a glyph.
fb = base_font(1000, "AB")
finish(fb, [], "no_names.ttf", os2=dict(usWeightClass=400))
fb = base_font(1000, "AB")
finish(fb, [win(1, "AB Q"), win(2, "AB"), win(6, "Slash/Name")], "missing_glyph.ttf", os2=dict(usWeightClass=400))


def variable_font(path, instances, axes, avar=None, names_extra=()):
    fb = base_font(1000, LATIN + ZITI + CU + XI)
    fb.setupNameTable({"familyName": "X", "styleName": "Y"})
    fb.setupOS2(usWeightClass=400, usWidthClass=5)
    fb.setupPost()
    fb.setupFvar(axes, instances)
    font = fb.font
    if avar:
        font["avar"] = newTable("avar")
        font["avar"].segments = {a[0]: avar.get(a[0], {-1.0: -1.0, 0.0: 0.0, 1.0: 1.0}) for a in axes}
    recs = [win(1, "Var Demo"), win(2, "Regular"), win(6, "VarDemo-Regular")]
    # fvar's own names come after the fixed ones; keep them, in ID order.
    for rec in sorted(font["name"].names, key=lambda r: (r.nameID, r.platformID)):
        if rec.nameID >= 256 and rec.platformID == 3:
            recs.append((3, 1, 0x0409, rec.nameID, rec.string.encode("utf-16-be")))
    recs.extend(names_extra)
    font["name"] = raw_name_table(recs)
    font.save(str(OUT / path))


axes3 = [("wght", 100, 400, 900, "Weight"), ("wdth", 75, 100, 125, "Width"), ("slnt", -12, 0, 0, "Slant")]
variable_font("var_instances.ttf", [
    dict(location=dict(wght=400, wdth=100, slnt=0), stylename="Regular"),
    dict(location=dict(wght=700, wdth=75, slnt=0), stylename="Bold Condensed"),
    dict(location=dict(wght=300, wdth=100, slnt=-12), stylename="Light Italic"),
    # Same subfamily name as the first one: one record, with these coordinates.
    dict(location=dict(wght=450.5, wdth=110, slnt=0), stylename="Regular"),
], axes3, avar={"wght": {-1.0: -1.0, 0.0: 0.0, 0.5: 0.25, 1.0: 1.0},
                "wdth": {-1.0: -1.0, -0.5: -0.75, 0.0: 0.0, 1.0: 1.0}})
variable_font("var_no_instances.ttf", [], [("wght", 100, 400, 900, "Weight")])
variable_font("var_ital_after_slnt.ttf", [
    dict(location=dict(slnt=-12, ital=0), stylename="Upright"),
    dict(location=dict(slnt=0, ital=1), stylename="Italic"),
], [("slnt", -12, 0, 0, "Slant"), ("ital", 0, 0, 1, "Italic")])

# A collection of three faces.
faces = []
for i, (fam, style) in enumerate([("Coll One", "Regular"), ("Coll Two", "Bold"), ("Coll Three", "Italic")]):
    fb = base_font(1000, LATIN)
    finish(fb, [win(1, fam), win(2, style), win(6, fam.replace(" ", "") + "-" + style)],
           "coll_face%d.ttf" % i, os2=dict(usWeightClass=400 + 100 * i, fsSelection=(1 if style == "Italic" else 0)))
    faces.append(TTFont(str(OUT / ("coll_face%d.ttf" % i))))
coll = TTCollection()
coll.fonts = faces
coll.save(str(OUT / "collection.ttc"))
for i in range(3):
    (OUT / ("coll_face%d.ttf" % i)).unlink()

(OUT / "not_a_font.ttf").write_bytes(b"this is not a font file at all")
(OUT / "tiny.ttf").write_bytes(b"OT")
