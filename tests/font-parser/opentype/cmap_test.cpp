// Subtable choice and format rules of the character map, on built cmap tables.
#include "font-parser/opentype/cmap.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace fontdock::opentype {
namespace {

using testing::Be;

// The order of the vector is the order of the encoding records in the table; the cases about which
// subtable ends the search depend on it.
struct Record {
  unsigned platform, encoding;
  std::vector<std::uint8_t> subtable;
};

// The header takes 4 bytes and each record 8, so with two records the first subtable starts at 4 +
// 16 = 20 and the second right behind it. Records are written as given, without sorting by
// platform.
std::vector<std::uint8_t> cmap_table(const std::vector<Record>& records) {
  Be t;
  t.u16(0).u16(records.size());
  std::uint32_t off = 4 + 8 * records.size();
  for (const auto& r : records) {
    t.u16(r.platform).u16(r.encoding).u32(off);
    off += r.subtable.size();
  }
  for (const auto& r : records) t.bytes(r.subtable);
  return t.b;
}

// 262 is the 6 header bytes plus one byte for each of the 256 codes. Codes other than the given
// one map to glyph 0.
std::vector<std::uint8_t> fmt0(std::uint8_t code, std::uint8_t glyph) {
  Be s;
  s.u16(0).u16(262).u16(0);
  std::vector<std::uint8_t> ids(256, 0);
  ids[code] = glyph;
  return s.bytes(ids).b;
}

// Ten header bytes come before the glyph ids; entry i answers for code first + i.
std::vector<std::uint8_t> fmt6(unsigned first, std::vector<unsigned> glyphs) {
  Be s;
  s.u16(6).u16(10 + 2 * glyphs.size()).u16(0).u16(first).u16(glyphs.size());
  for (auto g : glyphs) s.u16(g);
  return s.b;
}

struct Seg {
  unsigned start, end;
  int delta;
  unsigned range_offset;
};
// Segments (the 0xFFFF end segment is added) and a glyph index array.
std::vector<std::uint8_t> fmt4(std::vector<Seg> segs, std::vector<unsigned> glyph_ids = {}) {
  // Format 4 ends with a segment at 0xFFFF. Its delta of 1 gives 0x10000, which is 0 in 16 bits,
  // the missing glyph.
  segs.push_back({0xFFFF, 0xFFFF, 1, 0});
  unsigned n = segs.size();
  Be s;
  // Only the format and the doubled segment count are filled in. Length and search fields stay 0,
  // so the cases that map through this table also need a reader that accepts this.
  s.u16(4).u16(0).u16(0).u16(n * 2).u16(0).u16(0).u16(0);
  for (auto& g : segs) s.u16(g.end);
  s.u16(0);
  for (auto& g : segs) s.u16(g.start);
  for (auto& g : segs) s.u16(std::uint16_t(g.delta));
  for (auto& g : segs) s.u16(g.range_offset);
  // The array has to follow the range offsets directly, because a range offset counts bytes from
  // its own position.
  for (auto g : glyph_ids) s.u16(g);
  return s.b;
}

struct Group {
  std::uint32_t start, end, glyph;
};
// Formats 12 and 13 share this layout of 16 header bytes and 12 bytes per group. In format 12 the
// glyph belongs to the start code and grows with the code; in format 13 the whole group shares it.
std::vector<std::uint8_t> fmt12(unsigned format, std::vector<Group> groups) {
  Be s;
  s.u16(format).u16(0).u32(16 + 12 * groups.size()).u32(0).u32(groups.size());
  for (auto& g : groups) s.u32(g.start).u32(g.end).u32(g.glyph);
  return s.b;
}

// The face borrows the local font bytes, so the result leaves as a plain value. A failed load is
// reported with EXPECT, since ASSERT cannot be used in a function that returns a value.
std::optional<std::uint16_t> lookup(const std::vector<Record>& records, std::uint32_t c) {
  auto tables = testing::base_tables();
  tables.push_back({"cmap", cmap_table(records)});
  auto font = testing::make_font(tables);
  auto face = load_face(font, 0);
  EXPECT_TRUE(face && face->cmap);
  return face ? lookup_glyph(*face, c) : std::nullopt;
}

TEST(Cmap, SubtableChoiceAndFormatRules) {
  auto bmp = fmt4({{0x41, 0x5A, 100 - 0x41, 0}});  // A..Z -> 100..125
  // entryCount runs past the end of the whole cmap table.
  auto short6 = fmt6(0x41, {7, 8});
  // Bytes 8 and 9 are entryCount: 0xEA60 asks for 60000 entries of 2 bytes.
  short6[8] = 0xEA, short6[9] = 0x60;
  // Segment 0 maps through the glyph index array; 0x8000 + 1 after idDelta is refused.
  // The entry for c lies at (its idRangeOffset field) + idRangeOffset + 2 * (c - start):
  // with three segments the array starts 6 bytes after segment 0's field.
  auto array4 = fmt4({{0x30, 0x31, 0, 6}, {0x40, 0x40, 0, 0xFFFF}}, {5, 0x8001});
  struct Case {
    const char* what;
    std::vector<Record> records;
    std::uint32_t c;
    std::optional<std::uint16_t> glyph;
  };
  // No value means that no glyph was found, which differs from an answer of glyph 0. In format 12,
  // U+1F605 is 5 past its group start and gives 10 + 5 = 15, while 0x50 is 15 past 0x41 and gives
  // 65530 + 15 = 65545, too large for a glyph id.
  const std::vector<Case> cases = {
      {"Mac format 6 is passed over for Windows BMP", {{1, 0, fmt6(0x41, {7})}, {3, 1, bmp}}, 0x41, 100},
      {"unreadable first subtable ends the search", {{1, 0, short6}, {3, 1, bmp}}, 0x41, std::nullopt},
      {"platform 5 ends the search", {{5, 0, bmp}, {0, 3, bmp}}, 0x41, std::nullopt},
      {"Windows full repertoire with format 4 is passed over", {{3, 10, bmp}}, 0x41, std::nullopt},
      {"Windows full repertoire with format 12 is used", {{3, 10, fmt12(12, {{0x41, 0x41, 9}})}}, 0x41, 9},
      {"format 0 byte 0 continues", {{0, 3, fmt0(0x41, 0)}, {3, 1, bmp}}, 0x41, 100},
      {"format 0 maps", {{0, 3, fmt0(0x41, 42)}}, 0x41, 42},
      {"format 4 through the glyph index array", {{3, 1, array4}}, 0x30, 5},
      {"format 4 array entry 0x8001 gives nothing", {{3, 1, array4}}, 0x31, std::nullopt},
      {"format 4 idRangeOffset 0xFFFF gives nothing", {{3, 1, array4}, {0, 3, fmt6(0x40, {3})}}, 0x40, 3},
      {"format 4 above U+FFFF", {{3, 1, bmp}}, 0x10041, std::nullopt},
      {"format 6 glyph 0 is an answer", {{0, 3, fmt6(0x41, {0})}, {3, 1, bmp}}, 0x41, 0},
      {"format 13 first group decides", {{3, 10, fmt12(13, {{0x41, 0x42, 70000}, {0x41, 0x41, 5}})}}, 0x41, std::nullopt},
      {"format 13 many to one", {{3, 10, fmt12(13, {{0x41, 0x45, 77}})}}, 0x44, 77},
      {"format 12 above U+FFFF", {{3, 10, fmt12(12, {{0x1F600, 0x1F60F, 10}})}}, 0x1F605, 15},
      {"format 12 groups out of order miss", {{3, 10, fmt12(12, {{0x41, 0x42, 5}, {0x50, 0x60, 1}, {0x30, 0x31, 9}})}}, 0x30, std::nullopt},
      {"format 12 past 65535", {{3, 10, fmt12(12, {{0x41, 0x50, 65530}})}}, 0x50, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(c.records, c.c), c.glyph) << c.what;
}

TEST(Cmap, NoCmapMapsNothing) {
  auto font = testing::make_font(testing::base_tables());
  auto face = load_face(font, 0);
  ASSERT_TRUE(face);
  EXPECT_FALSE(face->cmap);
  EXPECT_FALSE(lookup_glyph(*face, 0x41));
}

}  // namespace
}  // namespace fontdock::opentype
