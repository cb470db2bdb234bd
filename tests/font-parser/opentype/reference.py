#!/usr/bin/python3
"""Independent reference for the face, cmap, outline and advance tests, built on fontTools.

  reference.py dump FONT GLYPHS_PER_FACE CHARS_PER_FACE
      For every face of FONT, at the default location and at every named
      instance, prints sampled glyphs; at the default location also sampled
      cmap entries:
        face <index>
        loc <name> [<tag> <user value> ...]
        c <code point> <glyph id>
        g <glyph id> <advance or -> <xmin ymin xmax ymax or - - - -> | <path>
      The path is a list of contours "M x y (L x y | Q x1 y1 x y | C x1 y1 x2 y2 x y)* Z".

Each contour is written in a canonical form that both sides build the same
way, so that rules where the reader legitimately differs from fontTools do not
count as differences:
  * fontTools leaves the closing line of a contour implied, the reader draws
    it: the closing line is made explicit and lines of length 0 are dropped.
  * a contour made only of off-curve points starts at a different implied
    point: the C++ side matches contours up to rotation.
  * empty contours (a lone point, a move followed by a move) are dropped.
  * quadratic splines are split at their implied on-curve midpoints.
"""
import sys

from fontTools.pens.basePen import BasePen
from fontTools.pens.transformPen import TransformPen
from fontTools.ttLib import TTCollection, TTFont

EPS = 0.05


def num(v):
    v = float(v)
    return repr(int(v)) if v == int(v) else repr(v)


class CanonicalPen(BasePen):
    def __init__(self):
        super().__init__(None)
        self.contours = []
        self.cur = None
        # Every point drawn, also those of contours dropped from the canonical form:
        # the control box covers them.
        self.all_points = []

    def _moveTo(self, pt):
        self._flush()
        self.all_points.append(pt)
        self.cur = [pt, []]

    def _lineTo(self, pt):
        self.all_points.append(pt)
        self.cur[1].append(("L", [pt]))

    def _qCurveToOne(self, p1, p2):
        self.all_points += [p1, p2]
        self.cur[1].append(("Q", [p1, p2]))

    def _curveToOne(self, p1, p2, p3):
        self.all_points += [p1, p2, p3]
        self.cur[1].append(("C", [p1, p2, p3]))

    def _closePath(self):
        self._flush()

    def _endPath(self):
        self._flush()

    def _flush(self):
        if self.cur is None:
            return
        start, segs = self.cur
        self.cur = None
        last = segs[-1][1][-1] if segs else start
        if abs(last[0] - start[0]) > EPS or abs(last[1] - start[1]) > EPS:
            segs.append(("L", [start]))
        out, prev = [], start
        for kind, pts in segs:
            end = pts[-1]
            if kind == "L" and abs(end[0] - prev[0]) <= EPS and abs(end[1] - prev[1]) <= EPS:
                continue
            out.append((kind, pts))
            prev = end
        if out:
            self.contours.append((start, out))

    def text(self):
        self._flush()
        parts = []
        for start, segs in self.contours:
            parts += ["M", num(start[0]), num(start[1])]
            for kind, pts in segs:
                parts.append(kind)
                for x, y in pts:
                    parts += [num(x), num(y)]
            parts.append("Z")
        return " ".join(parts)

    def points(self):
        return self.all_points


def draw_glyf(glyph_set, glyf, name, pen, variable):
    if variable:
        glyph, _ = glyph_set[name]._getGlyphAndOffset()
    else:
        glyph = glyf[name]
    if glyph.isComposite():
        for comp in glyph.components:
            if hasattr(comp, "x"):
                base, trans = comp.getComponentInfo()
            else:
                # Point-matched components are drawn without offset by the reader.
                base = comp.glyphName
                t = getattr(comp, "transform", [[1, 0], [0, 1]])
                trans = (t[0][0], t[0][1], t[1][0], t[1][1], 0, 0)
            draw_glyf(glyph_set, glyf, base, TransformPen(pen, trans), variable)
    elif glyph.numberOfContours > 0:
        # Offset 0: fontTools would move the glyph by lsb - xMin, the reader draws it as stored.
        glyph.draw(pen, glyf, 0)


def glyph_line(font, glyph_set, gid, variable):
    name = font.getGlyphOrder()[gid]
    pen = CanonicalPen()
    if "glyf" in font:
        draw_glyf(glyph_set, font["glyf"], name, pen, variable)
        g = glyph_set[name]
        if variable:
            g._getGlyphAndOffset()  # without HVAR this sets the width from the phantom points
        width = g.width
    else:
        g = glyph_set[name]
        g.draw(pen)
        width = g.width
    path = pen.text()
    pts = list(pen.points())
    if pts:
        xs = [p[0] for p in pts]
        ys = [p[1] for p in pts]
        box = " ".join(num(v) for v in (min(xs), min(ys), max(xs), max(ys)))
    else:
        box = "- - - -"
    return "g %d %s %s | %s" % (gid, num(width), box, path)


def sample(items, count):
    if len(items) <= count:
        return list(items)
    stride = len(items) / count
    picked = [items[int(i * stride)] for i in range(count)]
    if picked[-1] != items[-1]:
        picked.append(items[-1])
    return picked


def normalized(font, loc):
    """fontTools' normalised coordinates of a user location, avar applied, in F2DOT14 units."""
    from fontTools.varLib.models import normalizeLocation, piecewiseLinearMap

    axes = font["fvar"].axes
    norm = normalizeLocation(loc, {a.axisTag: (a.minValue, a.defaultValue, a.maxValue) for a in axes})
    if "avar" in font:
        segments = font["avar"].segments
        norm = {t: piecewiseLinearMap(v, segments[t]) if t in segments else v for t, v in norm.items()}
    return [norm[a.axisTag] * 16384 for a in axes]


def dump_face(font, index, glyphs_per_face, chars_per_face, out):
    out.write("face %d\n" % index)
    order = font.getGlyphOrder()
    gids = sample(list(range(len(order))), glyphs_per_face)
    locations = [("default", {})]
    if "fvar" in font:
        names = font["name"]
        for i, inst in enumerate(font["fvar"].instances):
            locations.append(("instance%d" % i, dict(inst.coordinates)))
    variable = False
    for label, loc in locations:
        out.write("loc %s %s\n" % (label, " ".join("%s %s" % (t, num(v)) for t, v in loc.items())))
        if loc:
            out.write("norm %s\n" % " ".join(num(v) for v in normalized(font, loc)))
        glyph_set = font.getGlyphSet(location=loc or None)
        variable = bool(loc) and "gvar" in font
        if label == "default":
            cmap = font.getBestCmap() or {}
            gid_of = font.getReverseGlyphMap()
            for cp in sample(sorted(cmap), chars_per_face):
                out.write("c %d %d\n" % (cp, gid_of[cmap[cp]]))
            picked = gids
        else:
            # Instances: fewer glyphs, but every instance.
            picked = sample(gids, max(1, glyphs_per_face // 8))
        for gid in picked:
            out.write(glyph_line(font, glyph_set, gid, variable) + "\n")


def dump(path, glyphs_per_face, chars_per_face):
    out = sys.stdout
    with open(path, "rb") as f:
        head = f.read(4)
    if head == b"ttcf":
        coll = TTCollection(path, lazy=True)
        for i, font in enumerate(coll.fonts):
            dump_face(font, i, glyphs_per_face, chars_per_face, out)
    else:
        dump_face(TTFont(path, lazy=True), 0, glyphs_per_face, chars_per_face, out)


if __name__ == "__main__":
    if sys.argv[1] == "dump":
        dump(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
