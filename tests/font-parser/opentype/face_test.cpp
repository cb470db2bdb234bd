/*
 * Checks which font files load as a face and which of their tables the face then offers. Some
 * tests read installed fonts; the others assemble a small font from a base set of tables, change
 * or add one, and load the result. A damaged required table must make the load fail, while a
 * damaged optional table must only be missing from the face. The face borrows the font bytes, so
 * each test keeps the byte vector alive for as long as it uses the face.
 */
#include "font-parser/opentype/face.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace fontdock::opentype {
namespace {

using testing::base_tables;
using testing::Be;
using testing::make_font;
using testing::Table;

TEST(FontFace, LoadsRealSingleFontAndRefusesOtherIndexes) {
  auto bytes = testing::read_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
  ASSERT_FALSE(bytes.empty());
  auto face = load_face(bytes, 0);
  ASSERT_TRUE(face);
  EXPECT_EQ(face->units_per_em, 2048);
  EXPECT_TRUE(face->loca && face->has_glyf && face->hmtx && face->cmap && face->name && face->os2);
  EXPECT_FALSE(face->fvar);
  EXPECT_EQ(face->coordinate_count, 0);
  EXPECT_EQ(face->fixed_pitch, FixedPitch::Proportional);
  EXPECT_FALSE(load_face(bytes, 1));
}

TEST(FontFace, LoadsEveryFaceOfACollection) {
  auto bytes = testing::read_file("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
  ASSERT_FALSE(bytes.empty());
  // Counts upwards until a load fails, then compares with the face count stored at byte 8 of the
  // collection header, after the tag and the version. Equality shows that each declared face loads
  // and that the next index is refused.
  std::uint32_t n = 0;
  while (load_face(bytes, n)) ++n;
  EXPECT_EQ(n, Bytes(bytes).u32(8));
  EXPECT_GT(n, 1u);
  auto face = load_face(bytes, 1);
  ASSERT_TRUE(face);
  EXPECT_FALSE(face->cff_bytes.empty());
  EXPECT_FALSE(face->has_glyf);
}

TEST(FontFace, VariableFontHasAxesAndCoordinates) {
  auto bytes = testing::read_file("/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf");
  auto face = load_face(bytes, 0);
  ASSERT_TRUE(face);
  ASSERT_TRUE(face->fvar && face->gvar && face->hvar);
  EXPECT_EQ(face->coordinate_count, face->fvar->axis_count);
  // A freshly loaded face sits at the default location, where each normalised coordinate is 0.
  for (auto c : face->coords()) EXPECT_EQ(c, 0);
  auto axis = fvar_axis(*face, 0);
  ASSERT_TRUE(axis);
  EXPECT_EQ(axis->tag, make_tag("wght"));
}

TEST(FontFace, RejectsBadHeadersAndFiles) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  auto with = [](std::vector<Table> t) { return make_font(t); };
  // The cases below rely on the order of this set: head at 0, hhea at 1, maxp at 2.
  auto tables = base_tables();
  // 15 and 16385 lie one step outside the range of 16 to 16384 that OpenType allows for units per
  // em.
  std::vector<Case> cases = {
      {"3 bytes", {0, 1, 0}},
      {"woff tag", Be().tag("wOFF").zeros(64).b},
      {"units per em 15", with({{"head", testing::head_table(15)}, tables[1], tables[2]})},
      {"units per em 16385", with({{"head", testing::head_table(16385)}, tables[1], tables[2]})},
      {"loca format 2", with({{"head", testing::head_table(1000, 2)}, tables[1], tables[2]})},
      {"zero glyphs", with({tables[0], tables[1], {"maxp", testing::maxp_table(0)}})},
      {"no hhea", with({tables[0], tables[2]})},
  };
  for (const auto& c : cases) EXPECT_FALSE(load_face(c.bytes, 0)) << c.what;
  // The unchanged set loads, so the refusals above come from the altered table and not from the
  // builder.
  EXPECT_TRUE(load_face(with(tables), 0));
}

TEST(FontFace, TableRunningPastTheFileIsAbsent) {
  auto font = make_font(base_tables());
  // Grow the head length beyond the file.
  Bytes b(font);
  // Table records start after the 12-byte directory header. Inside a record, tag, checksum and
  // offset take 12 bytes, so the length begins at head_record + 12; 0x7F in its top byte makes it
  // more than two billion.
  std::size_t head_record = 12;
  ASSERT_EQ(b.tag(head_record), make_tag("head"));
  font[head_record + 12] = 0x7F;
  EXPECT_FALSE(load_face(font, 0));
}

TEST(FontFace, CollectionOffsetsAreChecked) {
  auto single = make_font(base_tables());
  // The header is 12 bytes plus 4 per offset, so three faces give 24, the place where the shared
  // font is appended.
  auto collection = [&](std::vector<std::uint32_t> offsets) {
    Be c;
    c.tag("ttcf").u32(0x00010000).u32(offsets.size());
    for (auto o : offsets) c.u32(o);
    return c.b;
  };
  // Three faces sharing one font placed after the header.
  auto ttc = collection({24, 24, 24});
  ttc.insert(ttc.end(), single.begin(), single.end());
  // Directory offsets inside a collection count from the file start.
  for (std::size_t i = 0; i < 3; ++i) {
    // Skips the collection header, the 12-byte directory header and i records of 16 bytes. The
    // table offset is at byte 8 of the record and grows by 24: an offset of 60 becomes 84.
    std::size_t rec = 24 + 12 + i * 16;
    std::uint32_t off = Bytes(ttc).u32(rec + 8) + 24;
    ttc[rec + 8] = off >> 24; ttc[rec + 9] = off >> 16; ttc[rec + 10] = off >> 8; ttc[rec + 11] = off;
  }
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(load_face(ttc, i)) << i;
  EXPECT_FALSE(load_face(ttc, 3));
  auto into_header = ttc;
  // Byte 15 is the low byte of the first big-endian offset, so 24 turns into 8. The other two
  // offsets stay valid, and face 1 must still load.
  into_header[12 + 3] = 8;  // face 0 at byte 8: inside the header
  EXPECT_FALSE(load_face(into_header, 0));
  EXPECT_TRUE(load_face(into_header, 1));
}

TEST(FontFace, OptionalTablesFailTheirChecksAlone) {
  auto tables = base_tables(3);
  // post 2.0 with a glyph name index cut short, OS/2 v4 of 95 bytes, fvar with a bad instanceSize.
  Be post;
  // The fixed pitch field is 1 here, yet the expected result is Absent: three glyph names are
  // announced and one index follows, so the table as a whole is refused.
  post.u32(0x00020000).zeros(8).u32(1).zeros(16).u16(3).u16(0);
  Be os2;
  // Version 4 takes 96 bytes; 2 + 93 leaves it one short.
  os2.u16(4).zeros(93);
  Be fvar;
  // With one axis an instance takes 4 + 4 = 8 bytes, or 10 with a PostScript name id, so a size of
  // 7 cannot hold one.
  fvar.u32(0x00010000).u16(16).u16(2).u16(1).u16(20).u16(0).u16(7).tag("wght").zeros(16);
  tables.push_back({"post", post.b});
  tables.push_back({"OS/2", os2.b});
  tables.push_back({"fvar", fvar.b});
  auto font = make_font(tables);  // the face borrows these bytes
  auto face = load_face(font, 0);
  ASSERT_TRUE(face);
  EXPECT_EQ(face->fixed_pitch, FixedPitch::Absent);
  EXPECT_FALSE(face->os2);
  EXPECT_FALSE(face->fvar);
  EXPECT_EQ(face->coordinate_count, 0);
}

TEST(FontFace, LocaWithRoomFor65536EntriesIsRejectedWithGlyf) {
  auto tables = base_tables(10);
  // At two bytes per entry this is room for 65536 entries, although ten glyphs need just 11. The
  // glyf table is dropped along with it, since glyphs cannot be located without loca.
  tables.push_back({"loca", std::vector<std::uint8_t>(65536 * 2)});
  tables.push_back({"glyf", std::vector<std::uint8_t>(4)});
  auto font = make_font(tables);  // the face borrows these bytes
  auto face = load_face(font, 0);
  ASSERT_TRUE(face);
  EXPECT_FALSE(face->loca);
  EXPECT_FALSE(face->has_glyf);
}

// Each record holds six values: platform, encoding, language, name id, length and offset into the
// storage. The storage follows the records, at 6 + 12 * 5 = 66 for five of them.
Be name_table(unsigned version, std::vector<std::vector<unsigned>> records, std::vector<std::uint8_t> storage) {
  Be n;
  n.u16(version).u16(records.size()).u16(6 + 12 * records.size());
  for (auto& r : records)
    for (auto v : r) n.u16(v);
  n.bytes(storage);
  return n;
}

TEST(FontFace, NameRecordsAndTheirText) {
  // "Aé" then U+1F600 as a surrogate pair, a lone high surrogate, a Mac record, an out-of-range one.
  std::vector<std::uint8_t> storage = {0x00, 0x41, 0x00, 0xE9, 0xD8, 0x3D, 0xDE, 0x00, 0xD8, 0x00, 'M', 'a'};
  auto name = name_table(1,
                         {{3, 1, 0x409, 1, 8, 0},
                          {3, 1, 0x409, 2, 2, 8},
                          {1, 0, 0, 1, 2, 8},
                          {3, 1, 0x409, 4, 4, 10},
                          {5, 1, 0x409, 4, 2, 0}},
                         storage);
  auto tables = base_tables();
  tables.push_back({"name", {0, 0, 0, 0, 0, 0}});  // the later record below wins
  tables.push_back({"name", name.b});
  auto font = make_font(tables);  // the face borrows these bytes
  auto face = load_face(font, 0);
  ASSERT_TRUE(face);
  EXPECT_EQ(name_record_count(*face), 5);
  auto r0 = name_record(*face, 0);
  ASSERT_TRUE(r0);
  // The pair D83D DE00 joins to 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, four bytes in UTF-8.
  EXPECT_EQ(name_record_text(*r0), "A\xC3\xA9\xF0\x9F\x98\x80");
  // Records 1 and 2 are returned but have no text, unlike records 3 to 5 below, which are not
  // returned at all.
  EXPECT_EQ(name_record_text(*name_record(*face, 1)), std::nullopt);
  EXPECT_EQ(name_record_text(*name_record(*face, 2)), std::nullopt);
  EXPECT_FALSE(name_record(*face, 3));  // text runs past the storage
  EXPECT_FALSE(name_record(*face, 4));  // platform 5
  EXPECT_FALSE(name_record(*face, 5));
}

TEST(FontFace, BaseAdvanceUsesTheLastRecordForTrailingGlyphs) {
  auto tables = base_tables(4);
  tables[1] = {"hhea", testing::hhea_table(2)};
  // Two full records of advance and side bearing, then two lone side bearings for glyphs 2 and 3.
  // A reader that took those for advances would return 7 instead of 600.
  tables.push_back({"hmtx", Be().u16(500).u16(0).u16(600).u16(0).u16(7).u16(7).b});
  auto font = make_font(tables);  // the face borrows these bytes
  auto face = load_face(font, 0);
  ASSERT_TRUE(face);
  EXPECT_EQ(base_advance(*face, 0), 500);
  EXPECT_EQ(base_advance(*face, 1), 600);
  EXPECT_EQ(base_advance(*face, 3), 600);
  EXPECT_EQ(base_advance(*face, 4), std::nullopt);
}

}  // namespace
}  // namespace fontdock::opentype
