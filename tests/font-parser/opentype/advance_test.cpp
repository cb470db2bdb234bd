// Advances through HVAR and the item variation store, on built tables.
#include "font-parser/opentype/advance.hpp"

#include <gtest/gtest.h>

#include "font-parser/opentype/variation.hpp"
#include "test_support.hpp"

namespace fontdock::opentype {
namespace {

using testing::Be;

struct Region {
  int start, peak, end;  // F2DOT14
};
// The row lengths and the region index count are set separately, so a table can declare more word
// columns than it has. The top bit of word_delta_count is the LONG_WORDS flag and the lower 15
// bits are the count.
struct Hvar {
  std::vector<Region> regions;
  unsigned word_delta_count = 0;
  std::vector<unsigned> region_indexes;
  std::vector<std::vector<int>> rows;
  std::vector<std::uint8_t> map;  // advance width mapping bytes, empty for none
};

std::vector<std::uint8_t> hvar_table(const Hvar& h) {
  Be ivs;
  // The store starts with a 2-byte format, a 4-byte list offset, a 2-byte count and one 4-byte
  // data offset, 12 bytes in all. The region list takes 4 bytes plus 6 per region on the single
  // axis, so with one region the data starts at 22.
  std::uint32_t region_list = 12, data = region_list + 4 + 6 * h.regions.size();
  ivs.u16(1).u32(region_list).u16(1).u32(data);
  ivs.u16(1).u16(h.regions.size());
  for (auto& r : h.regions) ivs.u16(std::uint16_t(r.start)).u16(std::uint16_t(r.peak)).u16(std::uint16_t(r.end));
  ivs.u16(h.rows.size()).u16(h.word_delta_count).u16(h.region_indexes.size());
  for (auto i : h.region_indexes) ivs.u16(i);
  const bool long_words = (h.word_delta_count & 0x8000) != 0;
  for (auto& row : h.rows)
    for (std::size_t i = 0; i < row.size(); ++i)
      if (i < (h.word_delta_count & 0x7FFF)) long_words ? ivs.u32(std::uint32_t(row[i])) : ivs.u16(std::uint16_t(row[i]));
      else long_words ? ivs.u16(std::uint16_t(row[i])) : ivs.u8(std::uint8_t(row[i]));
  Be t;
  // Offset 0 means no map, and the glyph index then picks the row itself. This is why the unmapped
  // cases need a second row for glyph 1.
  std::uint32_t map_off = h.map.empty() ? 0 : 20 + ivs.b.size();
  t.u32(0x00010000).u32(20).u32(map_off).u32(0).u32(0).bytes(ivs.b).bytes(h.map);
  return t.b;
}

std::optional<std::uint16_t> advance(const Hvar& h, unsigned base, float user, std::uint16_t glyph = 1) {
  // Seven glyphs, so that glyph 5 exists for the case past the end of the map. The axis runs from
  // 0 to 1000 with default 0, which makes a user value of 600 the coordinate 0.6.
  auto square = testing::simple_glyph({{{0, 0}, {0, 10}, {10, 0}}});
  auto font = testing::glyf_font({{}, square, square, square, square, square, square},
                                 {{"fvar", testing::fvar_table({{"wght", 0, 0, 1000}})}, {"HVAR", hvar_table(h)}},
                                 base);
  auto face = load_face(font, 0);
  // ASSERT cannot be used in a function that returns a value, so the null face is handled by hand
  // below.
  EXPECT_TRUE(face && face->hvar);
  if (!face) return std::nullopt;
  EXPECT_TRUE(set_axis_value(*face, make_tag("wght"), user));
  return horizontal_advance(*face, glyph);
}

TEST(Hvar, AdvanceRules) {
  const Region up{0, 16384, 16384};
  const Region wide{-8192, 8192, 16384};
  Hvar minus_one{{up}, 0, {0}, {{-1}, {-1}}, {}};
  Hvar plus_one{{up}, 0, {0}, {{1}, {1}}, {}};
  Hvar minus_two{{up}, 0, {0}, {{-2}, {-2}}, {}};
  Hvar words{{up}, 1, {0}, {{300}, {300}}, {}};
  Hvar too_many_words{{up}, 2, {0}, {{3}, {3}}, {}};
  // The region runs from -0.5 over 0.5 to 1. Plain interpolation at 0 would give half the delta,
  // but the full 10 is expected.
  Hvar not_limited{{wide}, 0, {0}, {{10}, {10}}, {}};
  // Map format 0, 1-byte entries, 1 inner bit: glyph 0 -> row 0, glyph 1 -> row 1, later glyphs -> row 1.
  Hvar mapped{{up}, 0, {0}, {{7}, {-20}}, Be().u8(0).u8(0x00).u16(2).u8(0).u8(1).b};
  Hvar empty_map{{up}, 0, {0}, {{7}, {-20}}, Be().u8(0).u8(0x00).u16(0).b};
  // LONG_WORDS rows of 32768 two-byte deltas: 65536 bytes, a length that 16 bits wrap to 0.
  std::vector<int> zeros(32768, 0), hundred = zeros;
  hundred[0] = 100;
  // No column is a word column here, so each delta takes two bytes. Row 1 gives 500 + 100 = 600; a
  // row length wrapped to 0 would read row 0 and leave 500.
  Hvar long_rows{{up}, 0x8000, std::vector<unsigned>(32768, 0), {zeros, hundred}, {}};
  struct Case {
    const char* what;
    const Hvar& h;
    unsigned base;
    float user;
    std::uint16_t glyph;
    std::optional<std::uint16_t> expected;
  };
  // The results fit base plus delta plus 0.5, cut toward zero: 500 - 0.6 + 0.5 = 499.9 gives 499,
  // and 0 - 1 + 0.5 = -0.5 gives 0. With -2 the sum is -1.5, which stays below 0 and has no
  // advance.
  const Case cases[] = {
      {"-0.6 on 500 truncates to 499", minus_one, 500, 600, 1, 499},
      {"scalar 0 at the default keeps the base", minus_one, 500, 0, 1, 500},
      {"full delta", words, 500, 1000, 1, 800},
      {"wordDeltaCount above regionIndexCount keeps the base", too_many_words, 500, 1000, 1, 500},
      {"start below 0 and end above 0 does not limit", not_limited, 500, 0, 1, 510},
      {"mapped row", mapped, 500, 1000, 1, 480},
      {"glyph past mapCount uses the last entry", mapped, 500, 1000, 5, 480},
      {"mapCount 0 keeps the base", empty_map, 500, 1000, 1, 500},
      {"65535 moved up has no advance", plus_one, 65535, 1000, 1, std::nullopt},
      {"-0.5 truncates to 0", minus_one, 0, 1000, 1, 0},
      {"below 0 has no advance", minus_two, 0, 1000, 1, std::nullopt},
      {"a row of 65536 bytes is not read as row 0", long_rows, 500, 1000, 1, 600},
  };
  for (const auto& c : cases) EXPECT_EQ(advance(c.h, c.base, c.user, c.glyph), c.expected) << c.what;
}

TEST(Hvar, StaticFaceKeepsTheStoredAdvance) {
  auto font = testing::glyf_font({{}, {}}, {}, 733);
  auto face = load_face(font, 0);
  ASSERT_TRUE(face);
  EXPECT_EQ(horizontal_advance(*face, 1), 733);
  // The font has glyphs 0 and 1, so 2 is the first index past the end.
  EXPECT_EQ(horizontal_advance(*face, 2), std::nullopt);
}

TEST(AxisValue, NormalisationAndFailures) {
  FvarAxis axis{make_tag("wght"), 100, 400, 900, 0, 0};
  // Values below the default are divided by 400 - 100 and those above by 900 - 400, so 250 gives
  // -150 / 300 = -0.5, or -8192. 2000 is first limited to the maximum.
  EXPECT_EQ(normalize_axis_value(axis, 400), 0);
  EXPECT_EQ(normalize_axis_value(axis, 900), 16384);
  EXPECT_EQ(normalize_axis_value(axis, 2000), 16384);
  EXPECT_EQ(normalize_axis_value(axis, 100), -16384);
  EXPECT_EQ(normalize_axis_value(axis, 250), -8192);
  EXPECT_EQ(normalize_axis_value(axis, 650), 8192);
  EXPECT_EQ(normalize_axis_value(axis, 401), 32);  // 1/500 * 16384 = 32.768, truncated

  auto font = testing::glyf_font({{}});
  auto face = load_face(font, 0);
  ASSERT_TRUE(face);
  // The font has no fvar table, so neither call finds an axis to set.
  EXPECT_FALSE(set_axis_value(*face, make_tag("wght"), 500));
  std::pair<Tag, float> v[] = {{make_tag("wght"), 500}};
  EXPECT_FALSE(set_variation_coordinates(*face, v));
}

TEST(AxisValue, AvarMapsTouchedAxesOnce) {
  // wght: 0 -> 0, 0.5 -> 0.25, 1 -> 1 (plus the -1 ends); wdth: identity map that is never touched.
  Be avar;
  avar.u32(0x00010000).u16(0).u16(2);
  avar.u16(4).u16(0xC000).u16(0xC000).u16(0).u16(0).u16(8192).u16(4096).u16(16384).u16(16384);
  avar.u16(2).u16(0xC000).u16(0x4000).u16(0x4000).u16(0xC000);  // wdth: a reversing map
  auto font = testing::glyf_font(
      {{}}, {{"fvar", testing::fvar_table({{"wght", 0, 0, 1000}, {"wdth", 0, 0, 100}})}, {"avar", avar.b}});
  auto face = load_face(font, 0);
  ASSERT_TRUE(face && face->avar);
  // The later value for a repeated axis wins. Mapping 10240 through avar a second time would give
  // 7168, so the check below also shows that the map ran once.
  std::pair<Tag, float> v[] = {{make_tag("wght"), 500}, {make_tag("wght"), 750}};
  ASSERT_TRUE(set_variation_coordinates(*face, v));
  // 0.75 lies between 0.5 and 1: 4096 + ((16384 - 4096) * (12288 - 8192) + 4096) / 8192 = 10240.
  EXPECT_EQ(face->coordinates[0], 10240);
  EXPECT_EQ(face->coordinates[1], 0);  // untouched: not mapped
}

}  // namespace
}  // namespace fontdock::opentype
