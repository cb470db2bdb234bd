// Table structures, checks and glyph program rules of "CFF " and "CFF2" on small built tables.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cff_builder.hpp"
#include "cff_test_support.hpp"
#include "font-parser/opentype/cff_outline.hpp"
#include "font-parser/opentype/cff_table.hpp"

namespace fontdock::opentype {
namespace {

using testing::build_cff;
using testing::build_cff2;
using testing::ByteVec;
using testing::cat;
using testing::Cff2Spec;
using testing::CffSpec;
using testing::dict_int;
using testing::RecordingSink;

// Callers keep the ByteVec in a named local while they read through the result, so the bytes stay
// alive for as long as a reader walks them.
Bytes view(const ByteVec& v) { return Bytes(v.data(), v.size()); }

// Each copy ends in a space, so an operator name can be appended directly: repeat("1", 48) +
// "rrcurveto" still splits into 49 words.
std::string repeat(const std::string& word, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += word + " ";
  return s;
}

// One program with its expected outcome. The sink text is compared on failure too, which pins down
// how much was drawn before the error; the box counts only on success.
struct ProgramCase {
  std::string program;
  std::optional<CffError> error;  // nothing: success
  std::string sink;  // "*": long output, not compared
  GlyphBox box{};
};

std::string describe(const ProgramCase& c) { return "program: " + c.program.substr(0, 80); }

// An ASSERT inside this helper leaves only the helper, so the caller's loop goes on with its next
// case. The streamed r.error() is evaluated only when the assertion fails, that is, when r really
// holds an error.
void check(const CffResult& r, const RecordingSink& sink, const ProgramCase& c) {
  if (c.error) {
    ASSERT_FALSE(r) << describe(c);
    EXPECT_EQ(int(r.error()), int(*c.error)) << describe(c);
  } else {
    ASSERT_TRUE(r) << describe(c) << " error " << int(r.error());
    EXPECT_EQ(r.box(), c.box) << describe(c);
  }
  // This stands outside the branch above so that a failing program must also have sent exactly the
  // expected segments, such as "M 0 0 L 10 10" before NoEndChar.
  if (c.sink != "*") {
    EXPECT_EQ(sink.text(), c.sink) << describe(c);
  }
}

// Operands are relative steps: from 0 0, "1 2 3 4 5 hvcurveto" goes to 1 0, then 3 3, then 8 7,
// where the fifth value bends the end point sideways. 48 ones make eight curves that each move 3
// right and 3 up, hence the box corner 24 24, while a 49th operand overflows the stack. The box is
// checked after drawing: 30000 + 5000 no longer fits 16 bits, yet the sink already has the whole
// closed path. Fractions are cut toward zero, so 4.75 becomes 4 and 15.5 becomes 15.
TEST(CffProgram, OperatorRulesAndErrors) {
  const std::vector<ProgramCase> cases = {
      {"endchar", CffError::EmptyOutline, ""},
      // The width is taken once; a later 3-value rmoveto still drops its first value.
      {"100 0 0 rmoveto 10 0 rlineto 5 20 30 rmoveto endchar", {}, "M 0 0 L 10 0 Z M 30 30 Z", {0, 0, 30, 30}},
      {"10 10 rmoveto 20 20 rmoveto endchar", {}, "M 10 10 Z M 30 30 Z", {10, 10, 30, 30}},
      {"0 0 rmoveto 1 2 3 4 5 6 hvcurveto endchar", CffError::WrongArgumentCount, "M 0 0 C 1 0 3 3 3 7"},
      {"0 0 rmoveto 1 2 3 4 5 hvcurveto endchar", {}, "M 0 0 C 1 0 3 3 8 7 Z", {0, 0, 8, 7}},
      {"0 0 rmoveto 1 2 3 4 5 vhcurveto endchar", {}, "M 0 0 C 0 1 2 4 6 9 Z", {0, 0, 6, 9}},
      {"0 0 rmoveto -107 callsubr endchar", {}, "M 0 0 L 10 20 Z", {0, 0, 10, 20}},
      {"0 0 rmoveto " + repeat("1", 49), CffError::ArgumentStackFull, "M 0 0"},
      {"0 0 rmoveto " + repeat("1", 48) + "rrcurveto endchar", {}, "*", {0, 0, 24, 24}},
      {"0 0 rmoveto dotsection endchar", CffError::UnsupportedEscape, "M 0 0"},
      {"0 0 rmoveto escape", CffError::UnexpectedEnd, "M 0 0"},
      {"0 0 rmoveto raw:1c raw:00", CffError::UnexpectedEnd, "M 0 0"},
      {"0 0 rmoveto 10 10 rlineto", CffError::NoEndChar, "M 0 0 L 10 10"},
      {"0 0 rmoveto 10 10 rlineto endchar 5", CffError::TrailingData, "M 0 0 L 10 10 Z"},
      {"0 0 rmoveto -106 callsubr 5 5 rlineto", CffError::TrailingData, "M 0 0 L 10 10 Z"},
      {"0 0 rmoveto -106 callsubr", {}, "M 0 0 L 10 10 Z", {0, 0, 10, 10}},
      {"10 10 rlineto endchar", CffError::NoCurrentPoint, ""},
      {"raw:00", CffError::ReservedOperator, ""},
      {"1 vsindex", CffError::ReservedOperator, ""},
      {"30000 0 rmoveto 5000 0 rlineto endchar", CffError::BoxOutOfRange, "M 30000 0 L 35000 0 Z"},
      {"callsubr", CffError::WrongArgumentCount, ""},
      {"0 0 rmoveto 5 callsubr endchar", CffError::BadSubroutineIndex, "M 0 0"},
      {"0 0 rmoveto 1.5 callsubr endchar", CffError::BadSubroutineIndex, "M 0 0"},
      {"0 0 rmoveto -107.5 callsubr endchar", {}, "M 0 0 L 10 20 Z", {0, 0, 10, 20}},
      {"0 0 rmoveto 2 3 4 rlineto endchar", CffError::WrongArgumentCount, "M 0 0"},
      {"1 2 3 4 rmoveto endchar", CffError::WrongArgumentCount, ""},
      // A width already noted makes five values before endchar plain values.
      {"100 0 0 rmoveto 10 0 rlineto 1 2 3 4 5 endchar", {}, "M 0 0 L 10 0 Z", {0, 0, 10, 0}},
      {"100 10 20 hstem 0 0 rmoveto 1 2 3 4 5 endchar", {}, "M 0 0 Z", {0, 0, 0, 0}},
      {"0 0 0 300 endchar", CffError::BadAccentCode, ""},
      // Nine stems need two mask bytes; the second one (05) must not run as rlineto.
      {repeat("1", 18) + "hstem hintmask raw:ff raw:05 0 0 rmoveto 10 0 rlineto endchar", {},
       "M 0 0 L 10 0 Z", {0, 0, 10, 0}},
      {"0 0 rmoveto 1 2 hstem hintmask", CffError::NoEndChar, "M 0 0"},
      {"5 5 rmoveto 10.5 -0.25 rlineto endchar", {}, "M 5 5 L 15.5 4.75 Z", {5, 4, 15, 5}},
  };
  CffSpec spec;
  // A small subroutine list has a bias of 107, so operand -107 calls the first entry and -106 the
  // second. The second ends the glyph itself by endchar, so the calling program needs none, and
  // anything left after that call is TrailingData.
  spec.local_subrs = {"10 20 rlineto return", "10 10 rlineto endchar"};
  for (const auto& c : cases) {
    spec.glyphs = {c.program};
    ByteVec bytes = build_cff(spec);
    auto cff = parse_cff_table(bytes);
    ASSERT_TRUE(cff) << describe(c);
    RecordingSink sink;
    check(outline_cff_glyph(*cff, 0, sink), sink, c);
  }
}

// Runs a chain at the depth limit and one call beyond it, so a shift of the limit in either
// direction fails the test.
TEST(CffProgram, ElevenNestedCallsExceedTheDepth) {
  for (int chain : {10, 11}) {
    CffSpec spec;
    // Subroutine k calls k + 1, and the last one draws. With chain 10 this adds nine callers, and
    // the glyph's own call makes the tenth level. None of them has a return, so the passing case
    // also shows that running off the end of a subroutine goes back to its caller.
    for (int k = 0; k + 1 < chain; ++k) spec.local_subrs.push_back(std::to_string(k + 1 - 107) + " callsubr");
    spec.local_subrs.push_back("10 0 rlineto");
    spec.glyphs = {"0 0 rmoveto -107 callsubr endchar"};
    auto bytes = build_cff(spec);
    auto cff = parse_cff_table(bytes);
    ASSERT_TRUE(cff);
    RecordingSink sink;
    auto r = outline_cff_glyph(*cff, 0, sink);
    if (chain == 10) {
      EXPECT_TRUE(r) << int(r.error());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), CffError::CallDepthExceeded);
    }
  }
}

// Nested subroutines that each call the next one many times would run for ages.
TEST(CffProgram, ExponentialCallTreeEnds) {
  CffSpec spec;
  // Nine levels with 20 calls each would reach the last subroutine 20^9 times, about 5 * 10^11.
  // The nesting is only ten deep, which the depth limit accepts, so a budget on the total number
  // of steps has to stop it.
  for (int k = 0; k < 9; ++k) spec.local_subrs.push_back(repeat(std::to_string(k + 1 - 107) + " callsubr", 20));
  spec.local_subrs.push_back("1 0 rlineto");
  spec.glyphs = {"0 0 rmoveto -107 callsubr endchar"};
  auto bytes = build_cff(spec);
  auto cff = parse_cff_table(bytes);
  ASSERT_TRUE(cff);
  RecordingSink sink;
  auto r = outline_cff_glyph(*cff, 0, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CffError::TooManySteps);
}

TEST(CffProgram, GlyphIdWithoutProgram) {
  CffSpec spec;
  spec.glyphs = {"endchar"};
  auto bytes = build_cff(spec);
  auto cff = parse_cff_table(bytes);
  ASSERT_TRUE(cff);
  RecordingSink sink;
  // Glyph ids start at 0, so 1 is the first id past the only program in the font.
  auto r = outline_cff_glyph(*cff, 1, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CffError::GlyphNotFound);
}

TEST(CffProgram, CidKeyedLocalSubroutinesFollowTheFontDict) {
  // Glyphs 0 to 2 share this program, so a difference in their outlines can come only from the
  // local subroutines of the Font DICT that each glyph selects.
  const std::string calls = "0 0 rmoveto -107 callsubr endchar";
  auto bytes = testing::build_cid_cff({calls, calls, calls, "0 0 rmoveto 5 5 rlineto endchar"},
                                      {{"10 0 rlineto"}, {}, {"0 10 rlineto"}}, {{0, 0}, {1, 1}, {2, 2}}, 3);
  auto cff = parse_cff_table(bytes);
  ASSERT_TRUE(cff);
  EXPECT_EQ(cff->kind, CffTable::Kind::CidKeyed);
  struct Case {
    std::uint16_t glyph;
    std::optional<CffError> error;
    std::string sink;
  };
  const std::vector<Case> cases = {
      {0, {}, "M 0 0 L 10 0 Z"},
      {1, CffError::LocalSubroutinesUnavailable, "M 0 0"},  // its Font DICT has no Subrs
      {2, {}, "M 0 0 L 0 10 Z"},
      {3, {}, "M 0 0 L 5 5 Z"},  // past the sentinel: no Font DICT, and no local call
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    auto r = outline_cff_glyph(*cff, c.glyph, sink);
    EXPECT_EQ(bool(r), !c.error) << c.glyph;
    // EXPECT_EQ above does not leave the loop, so this second test of r keeps error() from being
    // called on a result that unexpectedly succeeded.
    if (c.error && !r) {
      EXPECT_EQ(r.error(), *c.error) << c.glyph;
    }
    EXPECT_EQ(sink.text(), c.sink) << c.glyph;
  }
  // Glyph 2 is the last one covered by the ranges; glyph 3 equals the sentinel and gets no index.
  // That alone is no error when drawing, as glyph 3 above shows.
  EXPECT_EQ(glyph_fd_index(cff->fd_select, 2), 2);
  EXPECT_FALSE(glyph_fd_index(cff->fd_select, 3));
}

// With the predefined ISOAdobe charset an accent code up to 228 names the glyph of its SID.
TEST(CffProgram, AccentCodesThroughTheStandardEncoding) {
  CffSpec spec;
  // 150 glyphs are enough for the SIDs used here: with the predefined charset the glyph id equals
  // the SID, so the two parts can be placed at 34 and 125 directly.
  spec.glyphs.assign(150, "endchar");
  spec.glyphs[34] = "0 0 rmoveto 100 0 rlineto endchar";   // "A": code 65, SID 34
  spec.glyphs[125] = "0 0 rmoveto 0 50 rlineto endchar";   // "acute": code 194, SID 125
  struct Case {
    std::string program;
    std::optional<CffError> error;
    std::string sink;
  };
  // The four operands of endchar are the accent's x and y shift, the base code and the accent
  // code. The base stays at the origin while the accent's line from 0 0 to 0 50 moves to 20 700
  // and 20 750. A fifth value in front is the width. Failing cases expect an empty sink, so both
  // codes must be resolved before the base is drawn.
  const std::vector<Case> cases = {
      {"20 700 65 194 endchar", {}, "M 0 0 L 100 0 Z M 20 700 L 20 750 Z"},
      {"500 20 700 65 194 endchar", {}, "M 0 0 L 100 0 Z M 20 700 L 20 750 Z"},
      {"20 700 65 232 endchar", CffError::BadAccentCode, ""},  // beyond 228
      {"20 700 65 256 endchar", CffError::BadAccentCode, ""},
      {"20 700 -1 194 endchar", CffError::BadAccentCode, ""},
  };
  for (const auto& c : cases) {
    // Only glyph 0 changes from case to case; the base and the accent stay in their places.
    spec.glyphs[0] = c.program;
    auto bytes = build_cff(spec);
    auto cff = parse_cff_table(bytes);
    ASSERT_TRUE(cff);
    RecordingSink sink;
    auto r = outline_cff_glyph(*cff, 0, sink);
    EXPECT_EQ(bool(r), !c.error) << c.program;
    if (c.error && !r) {
      EXPECT_EQ(r.error(), *c.error) << c.program;
    }
    EXPECT_EQ(sink.text(), c.sink) << c.program;
  }
  // The Expert charsets have no accent glyphs.
  spec.glyphs[0] = "20 700 65 194 endchar";
  // In the charset entry, operator 15, the value 1 selects a predefined charset instead of giving
  // an offset. The same program drew both parts above, so the failure comes from the charset and
  // not from absent glyphs.
  spec.top_extra = cat({dict_int(1), {15}});
  auto bytes = build_cff(spec);
  auto cff = parse_cff_table(bytes);
  ASSERT_TRUE(cff);
  RecordingSink sink;
  auto r = outline_cff_glyph(*cff, 0, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CffError::BadAccentCode);
}

// Region list: 0 wght+, 1 wdth+, 2 wght-; data 0 uses regions 0 and 1, data 1 region 2,
// data 2 has 65 regions.
ByteVec test_store() {
  using testing::Region;
  // Region 0 is repeated 65 times only to reach the count; selecting this data with vsindex must
  // already fail, before any blend uses it.
  std::vector<unsigned> many(65, 0);
  // Each axis of a region is start, peak, end, and 0 0 0 leaves that axis without influence. At
  // wght 0.5 and wdth 0.25 the three regions scale their deltas by 0.5, 0.25 and 0.
  return testing::var_store(2,
                            {Region{{{0, 1, 1}, {0, 0, 0}}}, Region{{{0, 0, 0}, {0, 1, 1}}},
                             Region{{{-1, -1, 0}, {0, 0, 0}}}},
                            {{0, 1}, {2}, many});
}

// In "10 20 1 2 3 4 2 blend" the two base values come first, then two deltas for each: 10 + 1 *
// 0.5 + 2 * 0.25 = 11 and 20 + 3 * 0.5 + 4 * 0.25 = 22.5. After "1 vsindex" the only region scales
// by 0, so 10 stays 10. 513 ones to hlineto alternate between 257 horizontal and 256 vertical
// steps. CFF2 programs have no width and no endchar, so an extra rmoveto operand is an error and
// the last contour gets no Z.
TEST(Cff2Program, BlendVsindexAndLimits) {
  const std::vector<ProgramCase> cases = {
      // 10 + 2 * 0.25 (wdth) + 1 * 0.5 (wght), the last delta first.
      {"10 1 2 1 blend 0 rmoveto 1 0 rlineto", {}, "M 11 0 L 12 0", {11, 0, 12, 0}},
      {"10 20 1 2 3 4 2 blend rmoveto", {}, "M 11 22.5", {11, 22, 11, 22}},
      {"blend", CffError::WrongArgumentCount, ""},
      {"1 2 1 blend", CffError::WrongArgumentCount, ""},
      {"1 -1 blend", CffError::BadBlendCount, ""},
      {"10 1 2 1 blend 1 vsindex", CffError::ReservedOperator, ""},
      {"1 vsindex 0 vsindex", CffError::ReservedOperator, ""},
      {"7 vsindex", CffError::BadVariationDataIndex, ""},
      {"-1 vsindex", CffError::BadVariationDataIndex, ""},
      {"1 2 vsindex", CffError::WrongArgumentCount, ""},
      {"2 vsindex", CffError::TooManyRegions, ""},
      {"1 vsindex 10 5 1 blend 0 rmoveto 1 0 rlineto", {}, "M 10 0 L 11 0", {10, 0, 11, 0}},
      {"0 0 rmoveto 10 0 rlineto 0 0 rmoveto 0 10 rlineto", {}, "M 0 0 L 10 0 Z M 10 0 L 10 10", {0, 0, 10, 10}},
      {"0 0 rmoveto endchar", CffError::ReservedOperator, "M 0 0"},
      {"0 0 rmoveto return", CffError::ReservedOperator, "M 0 0"},
      {"1 0 0 rmoveto", CffError::WrongArgumentCount, ""},
      {"0 0 rmoveto " + repeat("1", 513) + "hlineto", {}, "*", {0, 0, 257, 256}},
      {"0 0 rmoveto " + repeat("1", 514) + "hlineto", CffError::ArgumentStackFull, "M 0 0"},
      {"", CffError::EmptyOutline, ""},
      {"0 0 rmoveto -107 callsubr", CffError::BadSubroutineIndex, "M 0 0"},
  };
  // Normalised coordinates count in units of 1/16384, and their order must match the axis order of
  // the regions in test_store.
  const std::int16_t coords[2] = {8192, 4096};  // wght 0.5, wdth 0.25
  Cff2Spec spec;
  spec.store = test_store();
  for (const auto& c : cases) {
    spec.glyphs = {c.program};
    ByteVec bytes = build_cff2(spec);
    auto cff2 = parse_cff2_table(bytes);
    ASSERT_TRUE(cff2) << describe(c);
    RecordingSink sink;
    auto r = outline_cff2_glyph(*cff2, coords, 0, sink);
    check(r, sink, c);
  }
}

TEST(Cff2Program, WithoutStoreRunsWithoutRegions) {
  Cff2Spec spec;
  // Without a store a blend has no regions and so takes no deltas: "5 1 blend" consumes the count
  // and leaves 5. An explicit vsindex still fails, even for 0, because there is no variation data
  // to select.
  spec.glyphs = {"0 0 rmoveto 5 1 blend 0 rlineto", "0 vsindex"};
  auto bytes = build_cff2(spec);
  auto cff2 = parse_cff2_table(bytes);
  ASSERT_TRUE(cff2);
  EXPECT_FALSE(cff2->var_store);
  RecordingSink sink;
  auto r = outline_cff2_glyph(*cff2, {}, 0, sink);
  ASSERT_TRUE(r);
  EXPECT_EQ(sink.text(), "M 0 0 L 5 0");
  RecordingSink sink2;
  auto r2 = outline_cff2_glyph(*cff2, {}, 1, sink2);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), CffError::BadVariationDataIndex);
}

TEST(Cff2Table, LocalSubroutinesComeFromTheFirstFontDictThatHasThem) {
  Cff2Spec spec;
  // The first Font DICT is empty, so the call reaches the second one's subroutine. The table keeps
  // a single local list for all glyphs, unlike the CID-keyed case, where each glyph follows its
  // own Font DICT.
  spec.font_dicts = {{}, {"10 10 rlineto"}};
  spec.glyphs = {"0 0 rmoveto -107 callsubr"};
  auto bytes = build_cff2(spec);
  auto cff2 = parse_cff2_table(bytes);
  ASSERT_TRUE(cff2);
  EXPECT_EQ(cff2->local_subrs.count(), 1u);
  RecordingSink sink;
  ASSERT_TRUE(outline_cff2_glyph(*cff2, {}, 0, sink));
  EXPECT_EQ(sink.text(), "M 0 0 L 10 10");
}

TEST(Cff2Table, VersionAndCharStringsChecks) {
  Cff2Spec spec;
  spec.glyphs = {"0 0 rmoveto"};
  EXPECT_TRUE(parse_cff2_table(build_cff2(spec)));
  spec.major = 1;
  EXPECT_FALSE(parse_cff2_table(build_cff2(spec)));
  // The third byte announces a header of five bytes, but the table ends after four.
  ByteVec tiny{2, 0, 5, 0};
  EXPECT_FALSE(parse_cff2_table(tiny));
}

TEST(CffTable, HeaderTopDictAndPrivateChecks) {
  // The built bytes are a temporary that is gone once the lambda returns, so the checks below read
  // only values such as counts, widths and the matrix and run no glyph program on the result.
  auto parses = [](const CffSpec& s) { return parse_cff_table(build_cff(s)); };
  // The variants below start as copies of this accepted font and alter only what their check is
  // about, so a refusal points at that change.
  CffSpec good;
  good.glyphs = {"endchar"};
  ASSERT_TRUE(parses(good));
  EXPECT_EQ(parses(good)->num_glyphs, 1);

  CffSpec v2 = good;
  v2.major = 2;
  EXPECT_FALSE(parses(v2));

  CffSpec none = good;
  none.glyphs = {};
  EXPECT_FALSE(parses(none)) << "CharStrings with count 0";

  // FontMatrix with five operands keeps the default; six replace it; a bad real rejects the table.
  CffSpec five = good;
  // A one-byte operand stores its value plus 139, so this reads 1 0 0 1 0 before operator 12 7.
  // Had the short list been used, the first matrix element would be 1 and not 0.001.
  five.top_extra = {139 + 1, 139, 139, 139 + 1, 139, 12, 7};
  ASSERT_TRUE(parses(five));
  EXPECT_FLOAT_EQ(parses(five)->font_matrix[0], 0.001f);
  CffSpec six = good;
  // Byte 30 starts a real number made of 4-bit digits, here 1, point, 5, end. Together with the
  // five one-byte operands it completes the six values.
  six.top_extra = {30, 0x1a, 0x5f, 139, 139, 139 + 1, 139, 139, 12, 7};
  ASSERT_TRUE(parses(six));
  EXPECT_FLOAT_EQ(parses(six)->font_matrix[0], 1.5f);
  CffSpec bad_real = good;
  // The operand count is right here; the digit d, which has no meaning in a real number, is what
  // spoils the entry.
  bad_real.top_extra = {30, 0x1d, 0xff, 139, 139, 139, 139, 139, 12, 7};
  EXPECT_FALSE(parses(bad_real));

  // A Private entry with a negative size is missing: no local subroutines, widths 0.
  CffSpec negative = good;
  negative.with_private = false;
  // Operator 18 takes the size first and the offset second, so this is size -5 at offset 10.
  negative.top_extra = cat({dict_int(-5), dict_int(10), {18}});
  auto t = parses(negative);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->local_subrs.count(), 0u);
  EXPECT_EQ(t->default_width, 0.0f);

  CffSpec widths = good;
  // Operator 20 sets the default width to 50, and operator 21 the nominal width to the real number
  // 2.5.
  widths.private_extra = {139 + 50, 20, 30, 0x2a, 0x5f, 21};
  t = parses(widths);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->default_width, 50.0f);
  EXPECT_EQ(t->nominal_width, 2.5f);

  // A Private range running past the table rejects it.
  CffSpec outside = good;
  outside.with_private = false;
  // 100 bytes at offset 1000 lie wholly beyond the end of this one-glyph table.
  outside.top_extra = cat({dict_int(100), dict_int(1000), {18}});
  EXPECT_FALSE(parses(outside));
}

// Builds the table twice so that an offset in the Top DICT can point at bytes appended at its end.
std::optional<CffTable> with_appended(CffSpec spec, ByteVec top_before_offset, std::uint8_t op,
                                      const ByteVec& appended, ByteVec& storage) {
  // The first pass writes 0 only to measure the table. This relies on dict_int using as many bytes
  // for 0 as for the final offset, since a longer number would move the end of the table away from
  // the measured size. The spec is a by-value copy, so the caller's top_extra stays unchanged.
  spec.top_extra = cat({top_before_offset, dict_int(0), {op}});
  std::size_t size = build_cff(spec).size();
  spec.top_extra = cat({top_before_offset, dict_int(std::int32_t(size)), {op}});
  // The bytes go into the caller's storage because lookups such as sid_to_glyph read the charset
  // after this function has returned. Use the result before passing the same storage to another
  // call.
  storage = cat({build_cff(spec), appended});
  return parse_cff_table(storage);
}

TEST(CffTable, CharsetsAndCidChecks) {
  CffSpec spec;
  spec.glyphs = {"endchar", "endchar", "endchar", "endchar"};
  ByteVec storage;
  // Format 1: one range covering the three glyphs after glyph 0.
  auto t = with_appended(spec, {}, 15, {1, 0, 10, 2}, storage);
  // The range starts at SID 10 and has 2 more after it, so glyphs 1, 2 and 3 get SIDs 10, 11 and
  // 12.
  ASSERT_TRUE(t);
  EXPECT_EQ(t->charset.kind, CffCharset::Kind::Format1);
  EXPECT_EQ(sid_to_glyph(t->charset, 12), 3);
  // Format 1 whose first range covers more glyphs than the font has.
  EXPECT_FALSE(with_appended(spec, {}, 15, {1, 0, 10, 3}, storage));
  // Format 2 has a 16-bit count: 65535 more glyphs after the first make 65536, which would wrap to
  // 0 in 16 bits and must still be refused.
  EXPECT_FALSE(with_appended(spec, {}, 15, {2, 0, 10, 0xFF, 0xFF}, storage));
  EXPECT_FALSE(with_appended(spec, {}, 15, {3, 0, 10}, storage));
  // Format 0 must hold one SID per glyph after glyph 0.
  EXPECT_TRUE(with_appended(spec, {}, 15, {0, 0, 5, 0, 6, 0, 7}, storage));
  // Three glyphs follow glyph 0, but the data ends after two SIDs.
  EXPECT_FALSE(with_appended(spec, {}, 15, {0, 0, 5, 0, 6}, storage));
  // Encodings: format 0 with supplements, and an unknown format.
  EXPECT_TRUE(with_appended(spec, {}, 16, {0x80, 2, 65, 66, 1, 67, 0, 100}, storage));
  EXPECT_FALSE(with_appended(spec, {}, 16, {2, 0}, storage));

  // CID-keyed (ROS) with the predefined charset 0 is refused.
  CffSpec cid = spec;
  // Operator 12 30 with its three operands makes the font CID-keyed; 12 36 and 12 37 then give the
  // places of the Font DICT array and of the FDSelect data.
  cid.top_extra = cat({{139, 139, 139, 12, 30}, dict_int(0), {15}, dict_int(4), {12, 36}, dict_int(4), {12, 37}});
  EXPECT_FALSE(parse_cff_table(build_cff(cid)));
}

TEST(CffTable, IndexReading) {
  using testing::index;
  ByteVec two = index({{1, 2, 3}, {4}});
  std::size_t pos = 0;
  auto idx = CffIndex::read(view(two), pos, false);
  ASSERT_TRUE(idx);
  // The position must end just behind the INDEX, since the structure that follows is read from
  // there.
  EXPECT_EQ(pos, two.size());
  ASSERT_EQ(idx->count(), 2u);
  EXPECT_EQ(idx->element(0)->size(), 3u);
  EXPECT_EQ(idx->element(1)->u8(0), 4);
  EXPECT_FALSE(idx->element(2));

  // Offsets may be 1 to 4 bytes wide, so these are the nearest widths outside. The ten filler
  // bytes hold two offsets even at width 5, so the width itself causes the refusal and not a lack
  // of data.
  for (std::uint8_t off_size : {0, 5}) {
    ByteVec bad = {0, 1, off_size, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    pos = 0;
    EXPECT_FALSE(CffIndex::read(view(bad), pos, false)) << int(off_size);
  }
  // An INDEX with count 0 consists of the two count bytes alone. The 99 is not an offset size but
  // belongs to what follows, so the position stops at 2.
  ByteVec empty = {0, 0, 99};
  pos = 0;
  idx = CffIndex::read(view(empty), pos, false);
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->count(), 0u);
  EXPECT_EQ(pos, 2u);
  // Offsets that run past the data, and an offset of 0 for one element.
  ByteVec past = {0, 1, 1, 1, 9, 0xAA};
  // The offsets 1 and 9 promise eight bytes of data where one is present, so the whole read fails.
  pos = 0;
  EXPECT_FALSE(CffIndex::read(view(past), pos, false));
  // Offsets count from 1, so 0 points before the data and spoils element 0 only. The last offset,
  // 2, fits the single data byte, so the read succeeds and element 1 is still available.
  ByteVec zero = {0, 2, 1, 0, 1, 2, 0xAA};
  pos = 0;
  idx = CffIndex::read(view(zero), pos, false);
  ASSERT_TRUE(idx);
  EXPECT_FALSE(idx->element(0));
  EXPECT_TRUE(idx->element(1));
}

TEST(CffTable, DictNumbers) {
  struct Case {
    ByteVec bytes;  // operands followed by operator 17
    std::optional<double> value;
  };
  // Two-byte numbers start at 108 on either side of zero: 250 255 is 3 * 256 + 255 + 108 = 1131.
  // In real numbers the 4-bit digit a is the point, b and c start a positive or negative exponent,
  // e is the minus sign and f the end. The refused ones hold the reserved d, two points, a sign
  // without digits, or nothing at all.
  const std::vector<Case> cases = {
      {{139}, 0},
      {{32}, -107},
      {{246}, 107},
      {{247, 0}, 108},
      {{250, 255}, 1131},
      {{251, 0}, -108},
      {{254, 255}, -1131},
      {{28, 0x80, 0x00}, -32768},
      {{29, 0xFF, 0xFF, 0xFF, 0xFE}, -2},
      {{30, 0x1a, 0x5f}, 1.5},
      {{30, 0x1c, 0x5f}, 1e-5},
      {{30, 0xe2, 0xa5, 0xff}, -2.5},
      {{30, 0x1b, 0x2f}, 100},
      {{30, 0x1d, 0xff}, std::nullopt},
      {{30, 0xaa, 0xff}, std::nullopt},
      {{30, 0xef}, std::nullopt},
      {{30, 0xff}, std::nullopt},
  };
  for (const auto& c : cases) {
    ByteVec dict = c.bytes;
    dict.push_back(17);
    DictReader r(view(dict));
    // Finding the operator only steps over the operands, so it succeeds even for a malformed
    // number; read_operands afterwards decodes them and reports the fault.
    auto op = r.next_operator();
    ASSERT_TRUE(op);
    EXPECT_EQ(*op, 17);
    double buf[4];
    auto n = r.read_operands(buf);
    if (!c.value) {
      EXPECT_FALSE(n) << int(c.bytes[0]);
      continue;
    }
    ASSERT_TRUE(n && *n == 1) << int(c.bytes[0]);
    EXPECT_DOUBLE_EQ(buf[0], *c.value);
  }
  // 64 digits fit a real number, 65 do not.
  for (int digits : {64, 65}) {
    ByteVec dict{30};
    // Each 0x11 holds two digits, so both rounds write 64 of them here. The closing byte is then a
    // bare end mark for 64, or one more digit and the end mark for 65.
    for (int i = 0; i < digits / 2; ++i) dict.push_back(0x11);
    dict.push_back(digits % 2 ? 0x1f : 0xff);
    dict.push_back(17);
    DictReader r(view(dict));
    ASSERT_TRUE(r.next_operator());
    double buf[1];
    EXPECT_EQ(r.read_operands(buf).has_value(), digits == 64);
  }
  // Numbers beyond the buffer are ignored; a number cut short ends the walk.
  ByteVec many{139, 140, 141, 142, 12, 7};
  DictReader r(view(many));
  // A two-byte operator 12 n is reported as 1200 + n, which keeps it apart from the one-byte
  // operators.
  EXPECT_EQ(r.next_operator(), 1207);
  double two[2];
  EXPECT_EQ(r.read_operands(two), 2u);
  // The buffer keeps the first operands, 0 and 1, rather than the ones nearest to the operator.
  EXPECT_EQ(two[1], 1.0);
  // 28 announces a two-byte integer but only one byte follows, so no operator is reached.
  ByteVec cut{139, 28, 1};
  EXPECT_FALSE(DictReader(view(cut)).next_operator());
}

TEST(CffTable, FdSelectAndCharsetLookups) {
  // Two ranges: glyphs from 0 use Font DICT 0, glyphs from 5 use 1, and the sentinel 10 ends the
  // second range, so 9 is the last glyph covered.
  ByteVec f3 = {0, 2, 0, 0, 0, 0, 5, 1, 0, 10};
  FdSelect sel{3, view(f3)};
  EXPECT_EQ(glyph_fd_index(sel, 3), 0);
  EXPECT_EQ(glyph_fd_index(sel, 5), 1);
  EXPECT_EQ(glyph_fd_index(sel, 9), 1);
  EXPECT_FALSE(glyph_fd_index(sel, 10));
  // The data stops after the second range's first glyph, so glyph 7 falls into a range whose Font
  // DICT byte is absent.
  ByteVec f3_cut = {0, 2, 0, 0, 0, 0, 5};
  EXPECT_FALSE(glyph_fd_index(FdSelect{3, view(f3_cut)}, 7));
  ByteVec f0 = {0, 1, 2};
  EXPECT_EQ(glyph_fd_index(FdSelect{0, view(f0)}, 2), 2);
  EXPECT_FALSE(glyph_fd_index(FdSelect{0, view(f0)}, 3));

  // Glyphs 1, 2 and 3 have SIDs 5, 7 and 7. Glyph 0 is not stored and answers to SID 0, and a
  // duplicate SID gives the lowest glyph.
  ByteVec sids = {0, 5, 0, 7, 0, 7};
  CffCharset c0{CffCharset::Kind::Format0, view(sids)};
  EXPECT_EQ(sid_to_glyph(c0, 0), 0);
  EXPECT_EQ(sid_to_glyph(c0, 7), 2);
  EXPECT_FALSE(sid_to_glyph(c0, 9));
  // SIDs 10 to 12 belong to glyphs 1 to 3, and the second range, with no further glyphs, puts SID
  // 50 at glyph 4. SID 13 lies between the ranges and has no glyph.
  ByteVec ranges = {0, 10, 0, 2, 0, 50, 0, 0};
  CffCharset c2{CffCharset::Kind::Format2, view(ranges)};
  EXPECT_EQ(sid_to_glyph(c2, 12), 3);
  EXPECT_EQ(sid_to_glyph(c2, 50), 4);
  EXPECT_FALSE(sid_to_glyph(c2, 13));
}

}  // namespace
}  // namespace fontdock::opentype
