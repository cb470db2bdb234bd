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

  reference.py cff-dump FONT FACES STRIDE [LOC ...]
      CFF/CFF2 commands exactly as fontTools' charstring reader sends them:
      draws glyphs 0, STRIDE, 2*STRIDE, ... and the last glyph of each face
      (FACES: "all" or a comma list) at each normalised location LOC
      ("default" or "wght=0.5,wdth=-0.25"), one line per glyph:
        <gid> M x y | L x y | C x1 y1 x2 y2 x y | Z ... B xmin ymin xmax ymax
      "E" stands for an empty outline.
  reference.py cff-fixtures OUTDIR
      Writes the FontBuilder fixtures (CFF operators, subroutines, seac;
      CFF2 with blend and vsindex; CFF2 with fvar, avar, a named instance and
      a region index past the region list) into OUTDIR.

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
import os
import sys

from fontTools.cffLib import SubrsIndex, VarStoreData
from fontTools.fontBuilder import FontBuilder
from fontTools.misc.psCharStrings import T2CharString
from fontTools.pens.basePen import BasePen
from fontTools.pens.recordingPen import DecomposingRecordingPen
from fontTools.pens.transformPen import TransformPen
from fontTools.ttLib import TTCollection, TTFont, newTable
from fontTools.varLib.builder import buildVarData, buildVarRegionList, buildVarStore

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


# CFF and CFF2 programs, command for command.

def cff_num(v):
    return repr(float(v))


def cff_dump_glyph(glyph_set, name):
    pen = DecomposingRecordingPen(glyph_set)
    glyph_set[name].draw(pen)
    out = []
    xs, ys = [], []
    for op, pts in pen.value:
        if op == "closePath":
            out.append("Z")
            continue
        letter = {"moveTo": "M", "lineTo": "L", "curveTo": "C"}[op]
        out.append(letter)
        for x, y in pts:
            out += [cff_num(x), cff_num(y)]
            xs.append(x)
            ys.append(y)
    if not xs:
        return "E"
    out += ["B", cff_num(min(xs)), cff_num(min(ys)), cff_num(max(xs)), cff_num(max(ys))]
    return " ".join(out)


def cff_parse_loc(text):
    if text == "default":
        return None
    loc = {}
    for part in text.split(","):
        tag, value = part.split("=")
        loc[tag] = float(value)
    return loc


def cff_dump(path, faces, stride, locs):
    if faces == "all":
        with open(path, "rb") as f:
            is_ttc = f.read(4) == b"ttcf"
        count = len(TTCollection(path).fonts) if is_ttc else 1
        faces = list(range(count))
    else:
        faces = [int(x) for x in faces.split(",")]
    for face in faces:
        font = TTFont(path, fontNumber=face, lazy=True)
        order = font.getGlyphOrder()
        gids = list(range(0, len(order), stride))
        if gids[-1] != len(order) - 1:
            gids.append(len(order) - 1)
        for loc in locs:
            glyph_set = font.getGlyphSet(location=cff_parse_loc(loc), normalized=True)
            print("face", face, "loc", loc, "glyphs", len(order))
            for gid in gids:
                print(gid, cff_dump_glyph(glyph_set, order[gid]))
        font.close()


def cff_program(program):
    return T2CharString(program=program)


def cff_builder(order):
    fb = FontBuilder(1000, isTTF=False)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({})
    fb.setupNameTable({"familyName": "Fixture", "styleName": "Regular"})
    return fb


def cff_finish(fb, order, path):
    fb.setupHorizontalMetrics({g: (500, 0) for g in order})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupOS2()
    fb.setupPost()
    fb.save(path)


def cff_operators_fixture(path):
    order = [".notdef", "A", "acute", "Aacute", "Agrave", "lines", "curves", "flexes",
             "hints", "subrs", "fixed", "space", "twomoves"]
    glyphs = {
        ".notdef": cff_program([100, 0, 0, "rmoveto", 500, "hlineto", 700, "vlineto", -500, "hlineto", "endchar"]),
        "A": cff_program([0, 0, "rmoveto", 250, 700, "rlineto", 250, -700, "rlineto", "endchar"]),
        "acute": cff_program([200, 750, "rmoveto", 100, 100, "rlineto", 20, -20, "rlineto", "endchar"]),
        # seac with a width in front (5 values) and without (4 values)
        "Aacute": cff_program([300, 50, 60, 65, 194, "endchar"]),
        "Agrave": cff_program([-30, 10, 65, 194, "endchar"]),
        "lines": cff_program([120, 10, 20, "rmoveto", 30, 40, -10, 5, "rlineto", 50, 60, 70, "hlineto",
                     20, -30, 40, "vlineto", 10, 20, 30, 40, 50, 60, "rrcurveto", "endchar"]),
        "curves": cff_program([0, 0, "rmoveto",
                      1, 2, 3, 4, 5, 6, 7, 8, "rcurveline",
                      1, 2, 3, 4, 5, 6, 7, 8, 9, 10, "rlinecurve",
                      5, 10, 20, 30, 40, "vvcurveto",
                      10, 20, 30, 40, 11, 21, 31, 41, "vvcurveto",
                      7, 10, 20, 30, 40, "hhcurveto",
                      10, 20, 30, 40, 50, 60, 70, 80, 9, "vhcurveto",
                      10, 20, 30, 40, "hvcurveto",
                      10, 20, 30, 40, 50, 60, 70, 80, 3, "hvcurveto",
                      10, 20, 30, 40, 50, 60, 70, 80, "vhcurveto",
                      "endchar"]),
        "flexes": cff_program([10, 10, "rmoveto",
                      10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 50, "flex",
                      10, 20, 30, 40, 50, 60, 70, "hflex",
                      10, 20, 30, 40, 50, 60, 70, 80, 90, "hflex1",
                      10, 20, 30, 40, 50, 60, 70, 80, 90, -100, 15, "flex1",
                      1, 20, 1, 20, 1, 20, 1, 20, 1, 20, -15, "flex1",
                      "endchar"]),
        "hints": cff_program([150, 10, 20, 30, 40, "hstemhm", 50, 60, "vstemhm", "hintmask", b"\xc0",
                     100, 100, "rmoveto", 200, "hlineto", 5, 100, "rlineto",
                     70, 80, "vstem", "cntrmask", b"\xff", -200, "hlineto", "endchar"]),
        "subrs": cff_program([0, 0, "rmoveto", -107, "callsubr", -107, "callgsubr", -106, "callgsubr",
                     -106, "callsubr"]),
        "fixed": cff_program([10.5, -3.25, "rmoveto", 100.125, 0.0078125, "rlineto", 1000.5, "vlineto",
                     -1.5, 2.75, 3.5, 4.25, 5.0625, 6.5, "rrcurveto", "endchar"]),
        "space": cff_program([250, "endchar"]),
        "twomoves": cff_program([10, 10, "rmoveto", 20, 20, "rmoveto", 30, "hlineto", 40, 40, "rmoveto",
                        "endchar"]),
    }
    fb = cff_builder(order)
    fb.setupCFF("Fixture-Ops", {"FullName": "Fixture Ops"}, glyphs, {"defaultWidthX": 500,
                                                                    "nominalWidthX": 400})
    cff = fb.font["CFF "].cff
    top = cff.topDictIndex[0]
    private = top.Private
    subrs = SubrsIndex()
    subrs.append(cff_program([10, 20, "rlineto", "return"]))
    subrs.append(cff_program([-20, "vlineto", -107, "callgsubr", "endchar"]))
    private.Subrs = subrs
    cff.GlobalSubrs.append(cff_program([30, "hlineto", "return"]))
    cff.GlobalSubrs.append(cff_program([5, 5, "rlineto", -105, "callgsubr", "return"]))
    cff.GlobalSubrs.append(cff_program([6, 7, "rlineto"]))
    for g in list(subrs) + list(cff.GlobalSubrs):
        g.private = private
        g.globalSubrs = cff.GlobalSubrs
    cff_finish(fb, order, path)


def cff2_blend_fixture(path):
    order = [".notdef", "plain", "blended", "vsindexed", "both"]
    # Region list: 0 wght+, 1 wdth+, 2 wght-, 3 wght+ and wdth+ together, 4 an intermediate one.
    regions = [
        {"wght": (0, 1, 1)},
        {"wdth": (0, 1, 1)},
        {"wght": (-1, -1, 0)},
        {"wght": (0, 1, 1), "wdth": (0, 1, 1)},
        {"wght": (0, 0.5, 1)},
    ]
    glyphs = {
        ".notdef": cff_program([0, 0, "rmoveto", 500, "hlineto", 700, "vlineto", -500, "hlineto"]),
        "plain": cff_program([10, 20, "rmoveto", 100, 0, "rlineto", 0, 100, "rlineto", -100, 0, "rlineto",
                     50, 50, "rmoveto", 10, 20, 30, 40, 50, 60, "rrcurveto"]),
        # vsindex 0 data: regions 0, 1, 2 (k = 3)
        "blended": cff_program([100, 10, -5, 20, 50, 4, 8, 12, 2, "blend", "rmoveto",
                       200, 40, 0, -30, 1, "blend", "hlineto",
                       300, 10, 20, 30, 1, "blend", "vlineto",
                       10, 20, 30, 40, 50, 60, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                       13, 14, 15, 16, 17, 18, 6, "blend", "rrcurveto"]),
        # vsindex 1 data: regions 3, 4 (k = 2)
        "vsindexed": cff_program([1, "vsindex", 100, 200, 10, 20, 30, 40, 2, "blend", "rmoveto",
                         300, 25.5, -12.25, 1, "blend", "hlineto", 150, 0, 0, 1, "blend", "vlineto"]),
        "both": cff_program([0, 0, "rmoveto", 100, -60, 60, 60, 1, "blend", 0, "rlineto",
                    0, 100, "rlineto", 0, 0, "rmoveto", 5, "hlineto"]),
    }
    fb = cff_builder(order)
    fb.setupFvar([("wght", 100, 400, 900, "Weight"), ("wdth", 50, 100, 200, "Width")], [])
    fb.setupCFF2(glyphs)
    region_list = buildVarRegionList(regions, ["wght", "wdth"])
    data0 = buildVarData([0, 1, 2], None, optimize=False)
    data1 = buildVarData([3, 4], None, optimize=False)
    store = buildVarStore(region_list, [data0, data1])
    vstore = VarStoreData(otVarStore=store)
    top = fb.font["CFF2"].cff.topDictIndex[0]
    top.VarStore = vstore
    for font_dict in top.FDArray:
        font_dict.Private.vstore = vstore
    cff_finish(fb, order, path)


def cff2_region_index_fixture(path, bad_index, region_axis_count=None):
    """Glyph "blended" blends through region 0 (wght+); glyph "broken" through region
    bad_index, which the region list does not hold. With region_axis_count the region
    list claims that many axes and holds no region at all."""
    order = [".notdef", "blended", "broken"]
    line = [0, 0, "rmoveto", 100, 200, 1, "blend", 0, "rlineto", 0, 100, "rlineto"]
    glyphs = {
        ".notdef": cff_program([0, 0, "rmoveto", 500, "hlineto", 700, "vlineto", -500, "hlineto"]),
        "blended": cff_program(line),
        "broken": cff_program([1, "vsindex"] + line),
    }
    fb = cff_builder(order)
    fb.setupFvar([("wght", 100, 400, 900, "Weight"), ("wdth", 50, 100, 200, "Width")],
                 [{"location": {"wght": 900, "wdth": 100}, "stylename": "Black"},
                  {"location": {"wght": 650, "wdth": 150}, "stylename": "SemiBold Wide"}])
    avar = newTable("avar")
    avar.segments = {"wght": {-1.0: -1.0, 0.0: 0.0, 0.5: 0.25, 1.0: 1.0},
                     "wdth": {-1.0: -1.0, 0.0: 0.0, 1.0: 1.0}}
    fb.font["avar"] = avar
    fb.setupCFF2(glyphs)
    region_list = buildVarRegionList([{"wght": (0, 1, 1)}], ["wght", "wdth"])
    if region_axis_count is not None:
        region_list.Region = []
        region_list.RegionCount = 0
        region_list.RegionAxisCount = region_axis_count
    data = [buildVarData([0], None, optimize=False), buildVarData([bad_index], None, optimize=False)]
    vstore = VarStoreData(otVarStore=buildVarStore(region_list, data))
    top = fb.font["CFF2"].cff.topDictIndex[0]
    top.VarStore = vstore
    for font_dict in top.FDArray:
        font_dict.Private.vstore = vstore
    cff_finish(fb, order, path)


def cff_fixtures(outdir):
    os.makedirs(outdir, exist_ok=True)
    cff_operators_fixture(os.path.join(outdir, "cff-operators.otf"))
    cff2_blend_fixture(os.path.join(outdir, "cff2-blend.otf"))
    # 32768 x 2 axes wraps to region 0 in 16 bits; 65280 x 65280 leaves 32 bits.
    cff2_region_index_fixture(os.path.join(outdir, "cff2-region-wrap.otf"), 32768)
    cff2_region_index_fixture(os.path.join(outdir, "cff2-region-overflow.otf"), 65280, 65280)


if __name__ == "__main__":
    if sys.argv[1] == "dump":
        dump(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "cff-dump":
        cff_dump(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:] or ["default"])
    elif sys.argv[1] == "cff-fixtures":
        cff_fixtures(sys.argv[2])
