#!/usr/bin/python3
"""Independent reference for the CFF/CFF2 outline tests, built on fontTools.

  cff_reference.py dump FONT FACES STRIDE [LOC ...]
      Draws glyphs 0, STRIDE, 2*STRIDE, ... and the last glyph of each face
      (FACES: "all" or a comma list) at each normalised location LOC
      ("default" or "wght=0.5,wdth=-0.25") and prints one line per glyph:
        <gid> M x y | L x y | C x1 y1 x2 y2 x y | Z ... B xmin ymin xmax ymax
      "E" stands for an empty outline.
  cff_reference.py fixtures OUTDIR
      Writes the FontBuilder fixtures (CFF operators, subroutines, seac;
      CFF2 with blend and vsindex) into OUTDIR.
"""
import os
import sys

from fontTools.cffLib import PrivateDict, SubrsIndex, VarStoreData
from fontTools.fontBuilder import FontBuilder
from fontTools.misc.psCharStrings import T2CharString
from fontTools.pens.recordingPen import DecomposingRecordingPen
from fontTools.ttLib import TTCollection, TTFont
from fontTools.varLib.builder import buildVarData, buildVarRegionList, buildVarStore


def fmt(v):
    return repr(float(v))


def dump_glyph(glyph_set, name):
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
            out += [fmt(x), fmt(y)]
            xs.append(x)
            ys.append(y)
    if not xs:
        return "E"
    out += ["B", fmt(min(xs)), fmt(min(ys)), fmt(max(xs)), fmt(max(ys))]
    return " ".join(out)


def parse_loc(text):
    if text == "default":
        return None
    loc = {}
    for part in text.split(","):
        tag, value = part.split("=")
        loc[tag] = float(value)
    return loc


def dump(path, faces, stride, locs):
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
            glyph_set = font.getGlyphSet(location=parse_loc(loc), normalized=True)
            print("face", face, "loc", loc, "glyphs", len(order))
            for gid in gids:
                print(gid, dump_glyph(glyph_set, order[gid]))
        font.close()


def cs(program):
    return T2CharString(program=program)


def base_builder(order):
    fb = FontBuilder(1000, isTTF=False)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap({})
    fb.setupNameTable({"familyName": "Fixture", "styleName": "Regular"})
    return fb


def finish(fb, order, path):
    fb.setupHorizontalMetrics({g: (500, 0) for g in order})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupOS2()
    fb.setupPost()
    fb.save(path)


def cff_operators(path):
    order = [".notdef", "A", "acute", "Aacute", "Agrave", "lines", "curves", "flexes",
             "hints", "subrs", "fixed", "space", "twomoves"]
    glyphs = {
        ".notdef": cs([100, 0, 0, "rmoveto", 500, "hlineto", 700, "vlineto", -500, "hlineto", "endchar"]),
        "A": cs([0, 0, "rmoveto", 250, 700, "rlineto", 250, -700, "rlineto", "endchar"]),
        "acute": cs([200, 750, "rmoveto", 100, 100, "rlineto", 20, -20, "rlineto", "endchar"]),
        # seac with a width in front (5 values) and without (4 values)
        "Aacute": cs([300, 50, 60, 65, 194, "endchar"]),
        "Agrave": cs([-30, 10, 65, 194, "endchar"]),
        "lines": cs([120, 10, 20, "rmoveto", 30, 40, -10, 5, "rlineto", 50, 60, 70, "hlineto",
                     20, -30, 40, "vlineto", 10, 20, 30, 40, 50, 60, "rrcurveto", "endchar"]),
        "curves": cs([0, 0, "rmoveto",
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
        "flexes": cs([10, 10, "rmoveto",
                      10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 50, "flex",
                      10, 20, 30, 40, 50, 60, 70, "hflex",
                      10, 20, 30, 40, 50, 60, 70, 80, 90, "hflex1",
                      10, 20, 30, 40, 50, 60, 70, 80, 90, -100, 15, "flex1",
                      1, 20, 1, 20, 1, 20, 1, 20, 1, 20, -15, "flex1",
                      "endchar"]),
        "hints": cs([150, 10, 20, 30, 40, "hstemhm", 50, 60, "vstemhm", "hintmask", b"\xc0",
                     100, 100, "rmoveto", 200, "hlineto", 5, 100, "rlineto",
                     70, 80, "vstem", "cntrmask", b"\xff", -200, "hlineto", "endchar"]),
        "subrs": cs([0, 0, "rmoveto", -107, "callsubr", -107, "callgsubr", -106, "callgsubr",
                     -106, "callsubr"]),
        "fixed": cs([10.5, -3.25, "rmoveto", 100.125, 0.0078125, "rlineto", 1000.5, "vlineto",
                     -1.5, 2.75, 3.5, 4.25, 5.0625, 6.5, "rrcurveto", "endchar"]),
        "space": cs([250, "endchar"]),
        "twomoves": cs([10, 10, "rmoveto", 20, 20, "rmoveto", 30, "hlineto", 40, 40, "rmoveto",
                        "endchar"]),
    }
    fb = base_builder(order)
    fb.setupCFF("Fixture-Ops", {"FullName": "Fixture Ops"}, glyphs, {"defaultWidthX": 500,
                                                                    "nominalWidthX": 400})
    cff = fb.font["CFF "].cff
    top = cff.topDictIndex[0]
    private = top.Private
    subrs = SubrsIndex()
    subrs.append(cs([10, 20, "rlineto", "return"]))
    subrs.append(cs([-20, "vlineto", -107, "callgsubr", "endchar"]))
    private.Subrs = subrs
    cff.GlobalSubrs.append(cs([30, "hlineto", "return"]))
    cff.GlobalSubrs.append(cs([5, 5, "rlineto", -105, "callgsubr", "return"]))
    cff.GlobalSubrs.append(cs([6, 7, "rlineto"]))
    for g in list(subrs) + list(cff.GlobalSubrs):
        g.private = private
        g.globalSubrs = cff.GlobalSubrs
    finish(fb, order, path)


def cff2_blend(path):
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
        ".notdef": cs([0, 0, "rmoveto", 500, "hlineto", 700, "vlineto", -500, "hlineto"]),
        "plain": cs([10, 20, "rmoveto", 100, 0, "rlineto", 0, 100, "rlineto", -100, 0, "rlineto",
                     50, 50, "rmoveto", 10, 20, 30, 40, 50, 60, "rrcurveto"]),
        # vsindex 0 data: regions 0, 1, 2 (k = 3)
        "blended": cs([100, 10, -5, 20, 50, 4, 8, 12, 2, "blend", "rmoveto",
                       200, 40, 0, -30, 1, "blend", "hlineto",
                       300, 10, 20, 30, 1, "blend", "vlineto",
                       10, 20, 30, 40, 50, 60, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                       13, 14, 15, 16, 17, 18, 6, "blend", "rrcurveto"]),
        # vsindex 1 data: regions 3, 4 (k = 2)
        "vsindexed": cs([1, "vsindex", 100, 200, 10, 20, 30, 40, 2, "blend", "rmoveto",
                         300, 25.5, -12.25, 1, "blend", "hlineto", 150, 0, 0, 1, "blend", "vlineto"]),
        "both": cs([0, 0, "rmoveto", 100, -60, 60, 60, 1, "blend", 0, "rlineto",
                    0, 100, "rlineto", 0, 0, "rmoveto", 5, "hlineto"]),
    }
    fb = base_builder(order)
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
    finish(fb, order, path)


def fixtures(outdir):
    os.makedirs(outdir, exist_ok=True)
    cff_operators(os.path.join(outdir, "cff-operators.otf"))
    cff2_blend(os.path.join(outdir, "cff2-blend.otf"))


def main(argv):
    if len(argv) >= 4 and argv[1] == "dump":
        dump(argv[2], argv[3], int(argv[4]), argv[5:] or ["default"])
    elif len(argv) == 3 and argv[1] == "fixtures":
        fixtures(argv[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
