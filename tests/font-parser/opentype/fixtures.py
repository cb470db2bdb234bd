#!/usr/bin/python3
"""Builds the small fonts that the packaged fonts do not cover, with fontTools' FontBuilder.

  fixtures.py OUTDIR
      Writes into OUTDIR:
        var.ttf        variable TrueType: avar, gvar with shared and private
                       point numbers, inferred deltas, intermediate regions,
                       composite offsets, phantom-point advances; named
                       instances at the locations to compare
        composite.ttf  static composites: offsets in bytes and words, scale,
                       x/y scale, 2x2, point-matched components, nesting
        tuples.ttf     one glyph with 32 tuple variations, one with 33
        cmap2.ttf, cmap6.ttf, cmap10.ttf, cmap13.ttf
                       a single cmap subtable of that format
        cmap_expect.txt  "<file> <code point> <glyph id or ->" per probe
"""
import os
import struct
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import newTable
from fontTools.ttLib.tables.DefaultTable import DefaultTable
from fontTools.ttLib.tables._c_m_a_p import CmapSubtable
from fontTools.ttLib.tables._g_l_y_f import GlyphComponent, Glyph
from fontTools.ttLib.tables.TupleVariation import TupleVariation


def pen_glyph(draw):
    pen = TTGlyphPen(None)
    draw(pen)
    return pen.glyph()


def square(pen, x0=100, y0=0, x1=500, y1=600):
    pen.moveTo((x0, y0))
    pen.lineTo((x0, y1))
    pen.lineTo((x1, y1))
    pen.lineTo((x1, y0))
    pen.closePath()


def ten_point(pen):
    # One contour of ten on-curve points, for inferred deltas between referenced points.
    pts = [(0, 0), (100, -20), (200, 0), (300, 40), (400, 0), (400, 300), (300, 340), (200, 300), (100, 360), (0, 300)]
    pen.moveTo(pts[0])
    for p in pts[1:]:
        pen.lineTo(p)
    pen.closePath()


def raw_glyph(contours):
    """A simple glyph from contours of (x, y, on_curve) points, kept in that order."""
    from fontTools.ttLib.tables._g_l_y_f import GlyphCoordinates, flagOnCurve

    g = Glyph()
    coords, flags, ends = [], [], []
    for contour in contours:
        for x, y, on in contour:
            coords.append((x, y))
            flags.append(flagOnCurve if on else 0)
        ends.append(len(coords) - 1)
    g.coordinates = GlyphCoordinates(coords)
    g.flags = bytearray(flags)
    g.endPtsOfContours = ends
    g.numberOfContours = len(ends)
    g.program = None
    from fontTools.ttLib.tables import ttProgram

    g.program = ttProgram.Program()
    g.program.fromBytecode(b"")
    return g


# An all off-curve contour, then one that starts with two off-curve points.
CURVY = [
    [(100, 0, False), (300, 0, False), (300, 200, False), (100, 200, False)],
    [(400, 300, False), (500, 400, False), (600, 300, True), (600, 500, True), (450, 520, False)],
]


def component(name, x=0, y=0, flags=0, transform=None, points=None):
    c = GlyphComponent()
    c.glyphName = name
    c.flags = flags
    if points is not None:
        c.firstPt, c.secondPt = points
    else:
        c.x, c.y = x, y
    if transform is not None:
        c.transform = transform
    return c


def composite(components):
    g = Glyph()
    g.numberOfContours = -1
    g.components = components
    return g


def base_font(glyphs, cmap, upm=1000):
    order = list(glyphs)
    fb = FontBuilder(upm, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap(cmap)
    fb.setupGlyf(glyphs)
    glyf = fb.font["glyf"]
    metrics = {}
    for name in order:
        g = glyf[name]
        g.recalcBounds(glyf)
        metrics[name] = (600 + 10 * order.index(name), getattr(g, "xMin", 0))
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({"familyName": "Fixture", "styleName": "Regular"})
    fb.setupOS2()
    fb.setupPost()
    return fb


def build_var(path):
    glyphs = {
        ".notdef": pen_glyph(lambda p: None),
        "box": pen_glyph(square),
        "ten": pen_glyph(ten_point),
        "curvy": raw_glyph(CURVY),
        "comp": composite([component("box", 50, 20), component("ten", 600, -30, transform=[[0.5, 0.25], [0, 0.75]])]),
        "nested": composite([component("comp", 300, 400), component("curvy", -10, 5)]),
    }
    fb = base_font(glyphs, {ord("A"): "box", ord("B"): "ten", ord("C"): "curvy", ord("D"): "comp", ord("E"): "nested"})
    axes = [("wght", 100, 400, 900, "Weight"), ("wdth", 75, 100, 125, "Width")]
    instances = [
        {"location": {"wght": w, "wdth": d}, "stylename": "I%d" % i}
        for i, (w, d) in enumerate([(900, 100), (100, 75), (650, 110), (250, 125), (525, 87.5), (777, 120)])
    ]
    fb.setupFvar(axes, instances)
    avar = newTable("avar")
    avar.segments = {
        "wght": {-1.0: -1.0, -0.5: -0.7, 0.0: 0.0, 0.4: 0.6, 1.0: 1.0},
        "wdth": {-1.0: -1.0, 0.0: 0.0, 0.3: 0.2, 1.0: 1.0},
    }
    fb.font["avar"] = avar

    # Deltas for every point, then the four phantom points. The left phantom point
    # never moves: the reader takes the advance from the advance point's delta
    # alone, fontTools from the distance between the two.
    def full(n, dx, dy):
        return [(dx * (i % 3), dy * ((i + 1) % 2)) for i in range(n)] + [(0, 0), (2 * dx, 0), (0, dy), (0, 0)]

    box_n = 4
    ten_n = 10
    variations = {
        "box": [
            TupleVariation({"wght": (0, 1, 1)}, full(box_n, 7, -5)),
            TupleVariation({"wdth": (-1, -1, 0)}, [(10, 0), None, (30, 4), None] + [(0, 0), (-20, 0), (0, 0), (0, 0)]),
            TupleVariation({"wght": (0, 0.5, 1)}, full(box_n, 3, 3)),
            TupleVariation({"wght": (0, 1, 1), "wdth": (0, 1, 1)}, full(box_n, -4, 9)),
        ],
        "ten": [
            # Points 0 and 5 only: the rest is inferred, wrapping around the contour.
            TupleVariation({"wght": (0, 1, 1)}, [(20, 10), None, None, None, None, (-30, 40), None, None, None, None]
                           + [None, (25, 0), None, None]),
            TupleVariation({"wdth": (0, 1, 1)}, [None, (5, 5), None, (5, 5), None, (5, 5), None, (5, 5), None, (5, 5)]
                           + [(0, 0), (12, 0), (0, 0), (0, 0)]),
            TupleVariation({"wght": (-1, -1, 0)}, full(ten_n, -3, 2)),
            TupleVariation({"wght": (-1, -0.5, 0)}, [(8, 8)] * 3 + [None] * 7 + [None, (-6, 0), None, None]),
        ],
        "curvy": [
            TupleVariation({"wght": (0, 1, 1)}, full(9, 6, 6)),
            TupleVariation({"wdth": (-1, -1, 0)}, [None, (9, -9), None, None, (4, 4), None, (3, 1), None, None]
                           + [None, (-9, 0), None, None]),
        ],
        "comp": [
            TupleVariation({"wght": (0, 1, 1)}, [(30, -10), (-15, 5)] + [(0, 0), (40, 0), (0, 0), (0, 0)]),
        ],
        "nested": [
            TupleVariation({"wdth": (-1, -1, 0)}, [(11, 13), (-7, 3)] + [(0, 0), (-30, 0), (0, 0), (0, 0)]),
        ],
    }
    fb.setupGvar(variations)
    fb.save(path)


def build_composite(path):
    glyphs = {
        ".notdef": pen_glyph(lambda p: None),
        "box": pen_glyph(square),
        "curvy": raw_glyph(CURVY),
        "bytes": composite([component("box", 10, -20), component("curvy", 100, 50)]),
        "words": composite([component("box", 1000, -2000)]),
        "scale": composite([component("box", 5, 5, transform=[[0.5, 0], [0, 0.5]])]),
        "xyscale": composite([component("curvy", 0, 0, transform=[[1.25, 0], [0, -0.75]])]),
        "twobytwo": composite([component("box", 30, 40, transform=[[0.75, 0.5], [-0.25, 1.0]])]),
        "points": composite([component("box"), component("curvy", points=(1, 2))]),
        "deep": composite([component("twobytwo", 7, 9, transform=[[0.5, 0], [0, 1.5]]), component("bytes", -50, 0)]),
    }
    cmap = {0x41 + i: name for i, name in enumerate(list(glyphs)[1:])}
    base_font(glyphs, cmap).save(path)


def build_tuples(path):
    glyphs = {".notdef": pen_glyph(lambda p: None), "t32": pen_glyph(square), "t33": pen_glyph(square)}
    fb = base_font(glyphs, {0x41: "t32", 0x42: "t33"})
    fb.setupFvar([("wght", 100, 400, 900, "Weight")], [])

    def many(n):
        return [TupleVariation({"wght": (0, 1, 1)}, [(1, 1)] * 8) for _ in range(n)]

    fb.setupGvar({"t32": many(32), "t33": many(33)})
    fb.save(path)


def cmap_font(path, subtable_bytes_or_table, platform, encoding):
    glyphs = {".notdef": pen_glyph(lambda p: None)}
    for i in range(1, 40):
        glyphs["g%d" % i] = pen_glyph(square)
    fb = base_font(glyphs, {})
    if isinstance(subtable_bytes_or_table, bytes):
        raw = struct.pack(">HHHHI", 0, 1, platform, encoding, 12) + subtable_bytes_or_table
        t = DefaultTable("cmap")
        t.data = raw
        fb.font["cmap"] = t
    else:
        t = newTable("cmap")
        t.tableVersion = 0
        sub = subtable_bytes_or_table
        sub.platformID, sub.platEncID = platform, encoding
        t.tables = [sub]
        fb.font["cmap"] = t
    fb.save(path)


def build_cmaps(out):
    expect = []
    order_of = lambda name: int(name[1:])

    def probes(name, mapping, extra):
        for cp in sorted(mapping):
            expect.append("%s %d %d" % (name, cp, mapping[cp]))
        for cp in extra:
            if cp not in mapping:
                expect.append("%s %d -" % (name, cp))

    # Format 2: one-byte codes below 0x80, two-byte codes with lead bytes 0x81 and 0x82.
    m2 = {0x41: 1, 0x42: 2, 0x7E: 3, 0x8140: 4, 0x8141: 5, 0x81FE: 6, 0x8242: 7, 0x8250: 8}
    sub = CmapSubtable.newSubtable(2)
    sub.language = 0
    sub.cmap = {cp: "g%d" % g for cp, g in m2.items()}
    cmap_font(os.path.join(out, "cmap2.ttf"), sub, 0, 3)
    probes("cmap2.ttf", m2, [0x40, 0x43, 0x813F, 0x8243, 0x8340, 0x10041])

    # Format 6: glyph 0 inside the range is an answer too.
    m6 = {0x30 + i: g for i, g in enumerate([5, 0, 7, 8, 9, 10])}
    sub = CmapSubtable.newSubtable(6)
    sub.language = 0
    sub.cmap = {cp: ("g%d" % g if g else ".notdef") for cp, g in m6.items()}
    cmap_font(os.path.join(out, "cmap6.ttf"), sub, 0, 3)
    probes("cmap6.ttf", m6, [0x2F, 0x36, 0x10030])

    # Format 10 (fontTools cannot build it): written by hand.
    start, gids = 0x1F600, [11, 0, 12, 13]
    body = struct.pack(">IIII", 0, 0, start, len(gids)) + b"".join(struct.pack(">H", g) for g in gids)
    sub10 = struct.pack(">HH", 10, 0) + struct.pack(">I", 4 + len(body) + 0)[0:0] + struct.pack(">I", 20 + 2 * len(gids)) + body[4:]
    m10 = {start + i: g for i, g in enumerate(gids)}
    cmap_font(os.path.join(out, "cmap10.ttf"), sub10, 0, 4)
    probes("cmap10.ttf", m10, [start - 1, start + 4, 0x41])

    # Format 13 under Windows full repertoire: many characters to one glyph.
    m13 = {}
    for cp in range(0x20, 0x30):
        m13[cp] = 14
    for cp in range(0x10000, 0x10010):
        m13[cp] = 15
    m13[0x4E00] = 16
    sub = CmapSubtable.newSubtable(13)
    sub.language = 0
    sub.cmap = {cp: "g%d" % g for cp, g in m13.items()}
    cmap_font(os.path.join(out, "cmap13.ttf"), sub, 3, 10)
    probes("cmap13.ttf", m13, [0x1F, 0x30, 0x4DFF, 0x10010])

    with open(os.path.join(out, "cmap_expect.txt"), "w") as f:
        f.write("\n".join(expect) + "\n")


def main(out):
    os.makedirs(out, exist_ok=True)
    build_var(os.path.join(out, "var.ttf"))
    build_composite(os.path.join(out, "composite.ttf"))
    build_tuples(os.path.join(out, "tuples.ttf"))
    build_cmaps(out)


if __name__ == "__main__":
    main(sys.argv[1])
