// Path building and composite rules of TrueType glyphs, on small built fonts.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "font-parser/opentype/advance.hpp"
#include "font-parser/opentype/face.hpp"
#include "font-parser/opentype/outline.hpp"
#include "font-parser/opentype/variation.hpp"
#include "test_support.hpp"

namespace fontdock::opentype {

// Found by gtest through the box's namespace.
void PrintTo(const GlyphBox& b, std::ostream* os) {
  *os << "{" << b.x_min << ", " << b.y_min << ", " << b.x_max << ", " << b.y_max << "}";
}

namespace {

using testing::Comp;
using testing::composite_glyph;
using testing::glyf_font;
using testing::Pt;
using testing::simple_glyph;

class TextSink : public OutlineSink {
 public:
  std::string text;
  void begin_contour(float x, float y) override { put("M", {x, y}); }
  void add_line(float x, float y) override { put("L", {x, y}); }
  void add_quadratic(float x1, float y1, float x, float y) override { put("Q", {x1, y1, x, y}); }
  void add_cubic(float, float, float, float, float, float) override { put("C", {}); }
  void close_contour() override { put("Z", {}); }

 private:
  void put(const char* op, std::initializer_list<float> v) {
    if (!text.empty()) text += ' ';
    text += op;
    for (float f : v) {
      char b[32];
      std::snprintf(b, sizeof b, " %g", f);
      text += b;
    }
  }
};

struct Drawn {
  std::string text;
  std::optional<GlyphBox> box;
};
Drawn draw(const FontFace& face, std::uint16_t glyph) {
  TextSink s;
  auto box = draw_glyph_outline(face, glyph, s);
  return {s.text, box};
}

TEST(GlyfPath, ContourRules) {
  struct Case {
    const char* what;
    std::vector<std::vector<Pt>> contours;
    const char* text;
  };
  const Case cases[] = {
      {"three on-curve points", {{{0, 0}, {100, 0}, {100, 100}}}, "M 0 0 L 100 0 L 100 100 L 0 0 Z"},
      {"four off-curve points",
       {{{0, 0, false}, {100, 0, false}, {100, 100, false}, {0, 100, false}}},
       "M 50 0 Q 100 0 100 50 Q 100 100 50 100 Q 0 100 0 50 Q 0 0 50 0 Z"},
      {"starts off-curve", {{{0, 0, false}, {100, 0}, {100, 100}}}, "M 100 0 L 100 100 Q 0 0 100 0 Z"},
      {"ends off-curve", {{{0, 0}, {100, 0}, {100, 100, false}}}, "M 0 0 L 100 0 Q 100 100 0 0 Z"},
      {"lone off-curve contour", {{{5, 5, false}}, {{0, 0}, {10, 0}}}, "Z M 0 0 L 10 0 L 0 0 Z"},
  };
  for (const auto& c : cases) {
    auto font = glyf_font({{}, simple_glyph(c.contours)});
    auto face = load_face(font, 0);
    ASSERT_TRUE(face);
    EXPECT_EQ(draw(*face, 1).text, c.text) << c.what;
  }
}

TEST(GlyfPath, SinglePointGlyphHasNoPointsAndNoBox) {
  auto font = glyf_font({{}, simple_glyph({{{7, 7}}})});
  auto face = load_face(font, 0);
  Drawn d = draw(*face, 1);
  EXPECT_EQ(d.text, "");
  EXPECT_FALSE(d.box);
}

TEST(GlyfPath, MalformedGlyphsGiveNoOutline) {
  auto good = simple_glyph({{{0, 0}, {100, 0}, {100, 100}}});
  auto cut = good;
  cut.resize(cut.size() - 3);  // y coordinates cut short
  auto end_ffff = good;
  end_ffff[10] = 0xFF, end_ffff[11] = 0xFF;
  auto long_repeat = good;
  long_repeat[14] = 0x09, long_repeat[15] = 5;  // repeat run longer than the points
  auto font = glyf_font({{}, good, cut, end_ffff, long_repeat, {0, 1}});
  auto face = load_face(font, 0);
  ASSERT_TRUE(face);
  EXPECT_TRUE(draw(*face, 1).box);
  for (std::uint16_t g : {2, 3, 4, 5, 6, 0xFFFF}) EXPECT_FALSE(draw(*face, g).box) << g;
}

TEST(GlyfComposite, FlagsOffsetsAndNesting) {
  auto square = simple_glyph({{{0, 0}, {0, 100}, {100, 100}, {100, 0}}});
  std::vector<std::vector<std::uint8_t>> glyphs = {
      {},                                                        // 0: no data
      square,                                                    // 1
      composite_glyph({{0x0002, 1, 10, -20, {}}}),               // 2: byte offsets
      composite_glyph({{0x0003, 1, 1000, -2000, {}}}),           // 3: word offsets
      composite_glyph({{0x000A, 1, 5, 5, {8192}}}),              // 4: scale 0.5
      composite_glyph({{0x0042, 1, 0, 0, {20480, -12288}}}),     // 5: x/y scale 1.25, -0.75
      composite_glyph({{0x0082, 1, 0, 0, {16384, 8192, 0, 16384}}}),  // 6: 2x2 with b = 0.5
      composite_glyph({{0x0008, 1, 3, 4, {8192}}}),              // 7: point numbers, then scale
      composite_glyph({{0x0002, 0, 0, 0, {}}, {0x0002, 1, 0, 0, {}}}),  // 8: empty component passed over
      composite_glyph({{0x0003, 10, 30000, 0, {}}}),             // 9: x reaches 40100 through glyph 10
      composite_glyph({{0x0003, 1, 10000, 0, {}}}),             // 10
  };
  auto font = glyf_font(glyphs);
  auto face = load_face(font, 0);
  ASSERT_TRUE(face);
  struct Case {
    std::uint16_t glyph;
    GlyphBox box;
  };
  const Case cases[] = {
      {2, {10, -20, 110, 80}},       {3, {1000, -2000, 1100, -1900}}, {4, {5, 5, 55, 55}},
      {5, {0, -75, 125, 0}},         {6, {0, 0, 100, 150}},           {7, {0, 0, 50, 50}},
      {8, {0, 0, 100, 100}},
  };
  for (const auto& c : cases) EXPECT_EQ(draw(*face, c.glyph).box, std::optional<GlyphBox>(c.box)) << c.glyph;
  Drawn far = draw(*face, 9);
  EXPECT_FALSE(far.box);
  EXPECT_FALSE(far.text.empty());
}

TEST(GlyfComposite, DepthLimit) {
  // Glyph i refers to glyph i + 1; the last one is a square, reached at depth `chain`.
  for (int chain : {31, 32}) {
    std::vector<std::vector<std::uint8_t>> glyphs = {{}};
    for (int i = 1; i <= chain; ++i) glyphs.push_back(composite_glyph({{0x0002, unsigned(i + 1), 0, 0, {}}}));
    glyphs.push_back(simple_glyph({{{0, 0}, {0, 10}, {10, 0}}}));
    auto font = glyf_font(glyphs);
    auto face = load_face(font, 0);
    EXPECT_EQ(bool(draw(*face, 1).box), chain == 31) << chain;
  }
  // A composite that contains itself draws its square at each level, then fails.
  auto self = glyf_font({{}, simple_glyph({{{0, 0}, {0, 10}, {10, 0}}}),
                         composite_glyph({{0x0002, 1, 0, 0, {}}, {0x0002, 2, 1, 0, {}}})});
  auto face = load_face(self, 0);
  Drawn d = draw(*face, 2);
  EXPECT_FALSE(d.box);
  EXPECT_FALSE(d.text.empty());
}

TEST(GlyfVariable, EmptyComponentFailsOnlyInVariableFaces) {
  auto square = simple_glyph({{{0, 0}, {0, 100}, {100, 100}, {100, 0}}});
  std::vector<std::uint8_t> no_contours(10, 0);
  auto comp = composite_glyph({{0x0002, 1, 0, 0, {}}, {0x0002, 2, 0, 0, {}}, {0x0003, 1, 500, 0, {}}});
  std::vector<std::vector<std::uint8_t>> glyphs = {{}, square, no_contours, comp};

  auto static_font = glyf_font(glyphs);
  auto static_face = load_face(static_font, 0);
  EXPECT_EQ(draw(*static_face, 3).box, std::optional<GlyphBox>({0, 0, 600, 100}));

  auto var_font = glyf_font(glyphs, {{"fvar", testing::fvar_table({{"wght", 100, 400, 900}})},
                                     {"gvar", testing::empty_gvar(1, 4)}});
  auto var_face = load_face(var_font, 0);
  ASSERT_TRUE(var_face && var_face->gvar);
  // The walk stops at the empty glyph; the box of what was drawn is still given.
  Drawn d = draw(*var_face, 3);
  EXPECT_EQ(d.box, std::optional<GlyphBox>({0, 0, 100, 100}));
  EXPECT_EQ(d.text, "M 0 0 L 0 100 L 100 100 L 100 0 L 0 0 Z");
  EXPECT_FALSE(draw(*var_face, 2).box);

  // gvar made for two axes on a one-axis face: no glyph has an outline.
  auto mismatch = glyf_font(glyphs, {{"fvar", testing::fvar_table({{"wght", 100, 400, 900}})},
                                     {"gvar", testing::empty_gvar(2, 4)}});
  auto mface = load_face(mismatch, 0);
  ASSERT_TRUE(mface && mface->gvar);
  Drawn m = draw(*mface, 1);
  EXPECT_FALSE(m.box);
  EXPECT_EQ(m.text, "");
}

// At the default location (every coordinate 0) a tuple applies when all its
// peaks are 0 or when its intermediate region spans 0; broken variation data
// fails there too, as anywhere.
TEST(GlyfVariable, TuplesAtTheDefaultLocation) {
  using testing::Be;
  // One tuple over all `points` points (phantoms included), moving each by (10, 20).
  auto one_tuple = [](unsigned index, std::vector<int> values, unsigned points) {
    Be d;
    d.u16(1).u16(8 + 2 * unsigned(values.size())).u16(2 * (1 + points)).u16(index);
    for (int v : values) d.u16(std::uint16_t(v));
    d.u8(points - 1).bytes(std::vector<std::uint8_t>(points, 10));
    d.u8(points - 1).bytes(std::vector<std::uint8_t>(points, 20));
    return d.b;
  };
  const GlyphBox stored{0, 0, 100, 100}, moved{10, 20, 110, 120};
  struct Case {
    const char* what;
    std::vector<std::uint8_t> glyph;      // glyf data; empty: the square
    std::vector<std::uint8_t> variation;  // its gvar data
    std::optional<GlyphBox> box;
    unsigned advance;
  };
  const Case cases[] = {
      {"embedded peak 0", {}, one_tuple(0x8000, {0}, 8), moved, 510},
      {"embedded peak 1.0", {}, one_tuple(0x8000, {16384}, 8), stored, 500},
      {"shared peak 0", {}, one_tuple(0, {}, 8), moved, 510},
      {"shared peak 1.0", {}, one_tuple(1, {}, 8), stored, 500},
      {"intermediate -0.5..1.0 around peak 0.5", {}, one_tuple(0xC000, {8192, -8192, 16384}, 8), moved, 510},
      {"intermediate 0..1.0 around peak 0.5", {}, one_tuple(0xC000, {8192, 0, 16384}, 8), stored, 500},
      {"shared tuple past the shared tuples", {}, one_tuple(7, {}, 8), std::nullopt, 500},
      {"tuple count 0", {}, Be().u16(0).u16(4).b, std::nullopt, 500},
      // Glyph 2 ("embedded peak 1.0") as a component, moved by its own tuple.
      {"component offset, peak 0", testing::composite_glyph({{0x0002, 2, 0, 0, {}}}), one_tuple(0x8000, {0}, 5),
       moved, 510},
  };
  auto square = simple_glyph({{{0, 0}, {0, 100}, {100, 100}, {100, 0}}});
  std::vector<std::vector<std::uint8_t>> glyphs = {{}}, variations = {{}};
  for (const auto& c : cases) {
    glyphs.push_back(c.glyph.empty() ? square : c.glyph);
    variations.push_back(c.variation);
  }
  auto font = glyf_font(glyphs, {{"fvar", testing::fvar_table({{"wght", 100, 400, 900}})},
                                 {"gvar", testing::gvar_table(1, {0, 16384}, variations)}});
  auto face = load_face(font, 0);
  ASSERT_TRUE(face && face->gvar);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    std::uint16_t g = std::uint16_t(i + 1);
    Drawn d = draw(*face, g);
    EXPECT_EQ(d.box, c.box) << c.what;
    EXPECT_EQ(d.text.empty(), !c.box) << c.what;
    EXPECT_EQ(horizontal_advance(*face, g), std::optional<std::uint16_t>(c.advance)) << c.what;
  }
}

// A composite with more components than gvar can give deltas (65537 here) fails in a
// variable face: counted in 16 bits it would pass as one component and take the
// deltas of the wrong points.
TEST(GlyfVariable, ComponentCountPast16BitsFails) {
  using testing::Be;
  auto square = simple_glyph({{{0, 0}, {0, 100}, {100, 100}, {100, 0}}});
  auto comp = composite_glyph(std::vector<Comp>(65537, Comp{0x0002, 1, 0, 0, {}}));
  // One tuple at peak 0 (it applies at the default) over 1 + 4 points: x deltas 0 0 50 0 0.
  Be var;
  var.u16(1).u16(10).u16(12).u16(0x8000).u16(0);
  var.u8(4).u8(0).u8(0).u8(50).u8(0).u8(0).u8(4).bytes(std::vector<std::uint8_t>(5, 0));
  auto font = glyf_font({{}, square, comp}, {{"fvar", testing::fvar_table({{"wght", 100, 400, 900}})},
                                             {"gvar", testing::gvar_table(1, {}, {{}, {}, var.b})}});
  auto face = load_face(font, 0);
  ASSERT_TRUE(face && face->gvar);
  Drawn d = draw(*face, 2);
  EXPECT_FALSE(d.box);
  EXPECT_TRUE(d.text.empty()) << d.text.substr(0, 200);
  EXPECT_FALSE(phantom_point_deltas(*face, 2));
  EXPECT_EQ(horizontal_advance(*face, 2), 500);
}

}  // namespace
}  // namespace fontdock::opentype
