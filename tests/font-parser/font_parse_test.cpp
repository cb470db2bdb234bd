/*
 * Feeds font_parse a damaged collection, random bytes, a truncated font and a variable font, and
 * checks how many records come back and what they hold. Unreadable input is expected to give an
 * empty or shorter list and not an exception.
 */
#include "font-parser/font_parse.hpp"

#include <gtest/gtest.h>

#include <random>

#include "tests/font-parser/fixtures.hpp"

namespace fp = fontdock::font_parser;
using fontdock::testing::fixture;
using fontdock::testing::read_file;

TEST(FontParse, DamagedCollectionFaceEndsTheWalk) {
  auto bytes = read_file(fixture("collection.ttc"));
  ASSERT_EQ(fp::font_parse(bytes, false, false).size(), 3u);
  // The second face's offset points into the collection header.
  bytes[16] = bytes[17] = bytes[18] = 0;
  // Bytes 16 to 19 are the second big-endian face offset; the first one sits at 12.
  bytes[19] = 4;
  const auto records = fp::font_parse(bytes, false, false);
  // One record means the third face is not reached either, though its offset is intact.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].family, "Coll One");
}

TEST(FontParse, BytesThatAreNoFont) {
  // The fixed seed gives the same noise on each run.
  std::mt19937 gen(3);
  std::vector<std::uint8_t> noise(4096);
  for (auto& b : noise) b = static_cast<std::uint8_t>(gen());
  EXPECT_TRUE(fp::font_parse(noise, false, false).empty());
  EXPECT_TRUE(fp::font_parse(noise, false, true).empty());
  const std::vector<std::uint8_t> ttcf{'t', 't', 'c'};
  EXPECT_TRUE(fp::font_parse(ttcf, false, false).empty());
  // A cut-off font opens no face.
  auto cut = read_file(fixture("latin2048.ttf"));
  // 40 bytes end inside the second 16-byte table record, after the 12-byte header.
  cut.resize(40);
  EXPECT_TRUE(fp::font_parse(cut, false, false).empty());
}

TEST(FontParse, InstancesShareTheFamilyPreview) {
  const auto bytes = read_file(fixture("var_instances.ttf"));
  const auto records = fp::font_parse(bytes, false, false);
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    EXPECT_EQ(r.family_svg, records[0].family_svg);
    EXPECT_FALSE(r.family_svg.empty());
    EXPECT_EQ(r.localized_style, r.style);
  }
  // The repeated "Regular" instance keeps the later coordinates.
  auto regular = std::find_if(records.begin(), records.end(), [](auto& r) { return r.style == "Regular"; });
  ASSERT_NE(regular, records.end());
  EXPECT_EQ(regular->weight, 450.5f);
  EXPECT_EQ(regular->width, 110.0f);
}
