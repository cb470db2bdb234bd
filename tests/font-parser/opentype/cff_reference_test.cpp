// Compares CFF and CFF2 outlines and control boxes with fontTools on real fonts
// and on FontBuilder fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cff_test_support.hpp"
#include "font-parser/opentype/cff_outline.hpp"
#include "font-parser/opentype/face.hpp"
#include "font-parser/opentype/outline.hpp"
#include "font-parser/opentype/variation.hpp"
#include "test_support.hpp"

namespace fontdock::opentype {
namespace {

using testing::PathOp;
using testing::RecordingSink;
using testing::run_reference;

struct RefGlyph {
  unsigned gid = 0;
  bool empty = false;
  std::vector<PathOp> ops;
  double box[4] = {};
  std::string text;
};

struct RefSection {
  unsigned face = 0;
  std::string loc;
  std::vector<RefGlyph> glyphs;
};

std::vector<RefSection> parse_reference(const std::string& text) {
  std::vector<RefSection> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "face") {
      RefSection s;
      std::string k;
      in >> s.face >> k >> s.loc;
      out.push_back(s);
      continue;
    }
    if (out.empty()) continue;
    RefGlyph g;
    g.gid = unsigned(std::stoul(word));
    g.text = line;
    while (in >> word) {
      if (word == "E") {
        g.empty = true;
      } else if (word == "B") {
        for (double& b : g.box) in >> b;
      } else {
        PathOp op{word[0], {}};
        int n = word == "M" || word == "L" ? 2 : word == "C" ? 6 : 0;
        for (int i = 0; i < n; ++i) {
          double v;
          in >> v;
          op.v.push_back(float(v));
        }
        g.ops.push_back(op);
      }
    }
    out.back().glyphs.push_back(g);
  }
  return out;
}

// fontTools computes in doubles, the outline code in 32-bit floats: fixed-point
// numbers and blends may differ in the last float bits.
bool near(float a, float b) { return std::fabs(a - b) <= 1e-3f * std::max(1.0f, std::fabs(b)); }

// The box truncates toward zero; a reference value within float noise of an
// integer may truncate to its neighbour.
bool box_matches(std::int16_t got, double ref) {
  double t = std::trunc(ref);
  if (got == t) return true;
  return std::fabs(ref - std::round(ref)) < 1e-3 && std::abs(got - std::round(ref)) <= 1;
}

std::vector<std::int16_t> coords_for(const FontFace& face, const std::string& loc) {
  std::vector<std::int16_t> coords(face.coordinate_count, 0);
  if (loc == "default") return coords;
  std::istringstream in(loc);
  std::string part;
  while (std::getline(in, part, ',')) {
    auto eq = part.find('=');
    std::string tag = part.substr(0, eq);
    double v = std::stod(part.substr(eq + 1));
    Tag t = 0;
    for (char c : tag) t = (t << 8) | std::uint8_t(c);
    for (std::uint16_t i = 0; i < face.coordinate_count; ++i) {
      auto axis = fvar_axis(face, i);
      if (axis && axis->tag == t)
        coords[i] = std::int16_t(std::lround(v * 16384));
    }
  }
  return coords;
}

// Draws every glyph of the reference section and compares; returns the number compared.
int compare_section(const FontFace& face, const RefSection& section, const std::string& what) {
  auto cff = parse_cff_table(face.cff_bytes);
  auto cff2 = parse_cff2_table(face.cff2_bytes);
  EXPECT_TRUE(cff || cff2) << what;
  if (!cff && !cff2) return 0;
  auto coords = coords_for(face, section.loc);
  int compared = 0, failures = 0;
  for (const RefGlyph& ref : section.glyphs) {
    RecordingSink sink;
    CffResult r = cff ? outline_cff_glyph(*cff, std::uint16_t(ref.gid), sink)
                      : outline_cff2_glyph(*cff2, coords, std::uint16_t(ref.gid), sink);
    std::string where = what + " loc " + section.loc + " glyph " + std::to_string(ref.gid);
    ++compared;
    if (failures > 10) break;
    if (ref.empty) {
      if (r || r.error() != CffError::EmptyOutline) {
        ADD_FAILURE() << where << ": expected an empty outline, got " << sink.text();
        ++failures;
      }
      continue;
    }
    if (!r) {
      ADD_FAILURE() << where << ": error " << int(r.error()) << "\n  reference: " << ref.text;
      ++failures;
      continue;
    }
    auto ops = sink.ops;
    // fontTools closes the last contour of a CFF2 glyph; the CFF2 programs here
    // leave it to the next move and issue no final close.
    if (cff2 && !ops.empty() && ops.back().op != 'Z') ops.push_back({'Z', {}});
    bool same = ops.size() == ref.ops.size();
    for (std::size_t i = 0; same && i < ops.size(); ++i) {
      same = ops[i].op == ref.ops[i].op && ops[i].v.size() == ref.ops[i].v.size();
      for (std::size_t k = 0; same && k < ops[i].v.size(); ++k) same = near(ops[i].v[k], ref.ops[i].v[k]);
    }
    const GlyphBox& b = r.box();
    same = same && box_matches(b.x_min, ref.box[0]) && box_matches(b.y_min, ref.box[1]) &&
           box_matches(b.x_max, ref.box[2]) && box_matches(b.y_max, ref.box[3]);
    if (!same) {
      ADD_FAILURE() << where << "\n  got:       " << sink.text() << " B " << b.x_min << ' ' << b.y_min
                    << ' ' << b.x_max << ' ' << b.y_max << "\n  reference: " << ref.text;
      ++failures;
    }
  }
  return compared;
}

// Compares the glyphs that the reference draws for every face of a file.
void compare_file(const std::string& path, int stride, const std::string& locs = "default") {
  auto bytes = testing::read_file(path);
  ASSERT_FALSE(bytes.empty()) << path;
  auto sections = parse_reference(run_reference("cff-dump " + path + " all " + std::to_string(stride) + " " + locs));
  ASSERT_FALSE(sections.empty()) << "reference produced nothing for " << path;
  for (const auto& section : sections) {
    auto face = load_face(bytes, section.face);
    ASSERT_TRUE(face) << path << " face " << section.face;
    int n = compare_section(*face, section, path + " face " + std::to_string(section.face));
    EXPECT_GT(n, 0);
  }
}

TEST(CffReference, CantarellEveryGlyph) {
  for (const char* name : {"Regular", "Bold", "ExtraBold", "Light", "Thin"})
    compare_file(std::string("/usr/share/fonts/opentype/cantarell/Cantarell-") + name + ".otf", 1);
}

// CID-keyed faces of collections: a sample of glyphs of every face keeps the run short.
TEST(CffReference, NotoCjkEveryFaceSampled) {
  for (const char* name : {"NotoSansCJK-Regular", "NotoSansCJK-Bold", "NotoSerifCJK-Regular",
                           "NotoSerifCJK-Bold"})
    compare_file(std::string("/usr/share/fonts/opentype/noto/") + name + ".ttc", 331);
}

TEST(CffReference, OperatorsSubroutinesAndAccentsFixture) {
  compare_file((testing::fixture_dir() / "cff-operators.otf").string(), 1);
}

TEST(CffReference, Cff2BlendAndVsindexFixture) {
  compare_file((testing::fixture_dir() / "cff2-blend.otf").string(), 1,
               "default wght=0.5,wdth=0.25 wght=-0.75,wdth=1 wght=1,wdth=1 wght=0.25,wdth=-0.5");
}

// A region index that the region list does not hold fails the glyph, as other
// broken variation data does: 32768 regions of 2 axes must not wrap onto region 0,
// and 65280 regions of 65280 axes must not leave 32-bit arithmetic.
TEST(Cff2Regions, IndexPastTheRegionListFailsTheGlyph) {
  struct Case {
    const char* file;
    std::string blended;  // glyph 1, through region 0; "" when the list holds no region
  };
  const Case cases[] = {
      {"cff2-region-wrap.otf", "M 0 0 L 150 0 L 150 100"},
      {"cff2-region-overflow.otf", ""},
  };
  const Tag wght = make_tag("wght"), wdth = make_tag("wdth");
  // wght 650 is 0.5 normalised, 0.25 after avar: 100 + 200 * 0.25 for the blended line.
  const std::pair<Tag, float> instance[] = {{wght, 650}, {wdth, 150}};
  for (const auto& c : cases) {
    auto bytes = testing::read_file((testing::fixture_dir() / c.file).string());
    auto face = load_face(bytes, 0);
    ASSERT_TRUE(face && face->cff2 && face->avar) << c.file;
    ASSERT_TRUE(set_variation_coordinates(*face, instance)) << c.file;
    RecordingSink blended, broken;
    auto box = draw_glyph_outline(*face, 1, blended);
    if (c.blended.empty()) {
      EXPECT_FALSE(box) << c.file;
    } else {
      ASSERT_TRUE(box) << c.file;
      EXPECT_EQ(blended.text(), c.blended) << c.file;
    }
    EXPECT_FALSE(draw_glyph_outline(*face, 2, broken)) << c.file << " drew " << broken.text();
    EXPECT_EQ(broken.text(), "") << c.file;
  }
}

}  // namespace
}  // namespace fontdock::opentype
