// What one hostile file can make the reader do: faces declared many times over
// and named instances by the thousand.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "font-parser/font_parse.hpp"
#include "tests/font-parser/collection_builder.hpp"
#include "tests/font-parser/fixtures.hpp"

namespace fp = fontdock::font_parser;
using fontdock::testing::collection_of;
using fontdock::testing::fixture;
using fontdock::testing::fixture_dir;
using fontdock::testing::read_file;
using fontdock::testing::run_python;

namespace {

using Bytes = std::vector<std::uint8_t>;

// var_instances.ttf with its named instances replaced: `names` distinct
// subfamily names, each used by `repeats` instances one after the other.
Bytes variable_with_instances(int names, int repeats) {
  // Both counts are in the name, so fonts made with different counts do not overwrite each other.
  // The script has one name and is written again on each call.
  const std::string out = (fixture_dir() / ("var_" + std::to_string(names) + "x" + std::to_string(repeats) + ".ttf")).string();
  const std::string script = (fixture_dir() / "many_instances.py").string();
  // The stream is a temporary that closes at the end of this statement, so the script is whole on
  // disk before Python runs it.
  std::ofstream(script) << R"(import sys
from fontTools.ttLib import TTFont
from fontTools.ttLib.tables._f_v_a_r import NamedInstance
font = TTFont(sys.argv[1])
names, repeats = int(sys.argv[3]), int(sys.argv[4])
proto = font["fvar"].instances[0]
font["fvar"].instances = []
for n in range(names):
    name_id = font["name"].addName("Style %d" % n)
    for r in range(repeats):
        inst = NamedInstance()
        inst.coordinates = dict(proto.coordinates, wght=100 + r * 0.5)
        inst.subfamilyNameID = name_id
        font["fvar"].instances.append(inst)
font.save(sys.argv[2])
)";
  // The order must match sys.argv in the script: source font, output, names, repeats.
  run_python(script, fixture("var_instances.ttf") + " " + out + " " + std::to_string(names) + " " +
                         std::to_string(repeats));
  return read_file(out);
}

}  // namespace

TEST(FontParseLimits, CollectionFacesAtOneOffsetAreReadOnce) {
  const Bytes font = read_file(fixture("latin2048.ttf"));
  for (bool all_faces : {false, true}) {
    // Starts as true, so the check below passes only if font_parse() sets it to false.
    bool cut_short = true;
    const auto records = fp::font_parse(collection_of(font, 20000, 1), false, all_faces, cut_short);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(cut_short);
    // The one record must equal that of the plain font parsed by itself.
    EXPECT_EQ(records[0], fp::font_parse(font, false, true)[0]);
  }
  // Faces repeated in turn: each distinct one once, in the order first declared.
  bool cut_short = true;
  // Face i uses directory i % 3, so 60 faces name three offsets 20 times each. All three
  // directories lead to the same tables, so three records show that faces are told apart by
  // offset, not by content.
  EXPECT_EQ(fp::font_parse(collection_of(font, 60, 3), false, false, cut_short).size(), 3u);
  EXPECT_FALSE(cut_short);
}

TEST(FontParseLimits, CollectionReadUpToTheLimit) {
  const Bytes font = read_file(fixture("latin2048.ttf"));
  // The cases are exactly the limit, one face above it, and far above it; only the last two may
  // report a cut.
  struct Case {
    std::uint32_t distinct;
    std::size_t records;
    bool cut_short;
  } cases[] = {
      {std::uint32_t(fp::kMaxRecordsPerFile), fp::kMaxRecordsPerFile, false},
      {std::uint32_t(fp::kMaxRecordsPerFile) + 1, fp::kMaxRecordsPerFile, true},
      {2000, fp::kMaxRecordsPerFile, true},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of what is expected, so a flag left unwritten fails the case.
    bool cut_short = !c.cut_short;
    EXPECT_EQ(fp::font_parse(collection_of(font, c.distinct, c.distinct), false, false, cut_short).size(), c.records)
        << c.distinct;
    EXPECT_EQ(cut_short, c.cut_short) << c.distinct;
  }
}

TEST(FontParseLimits, NamedInstancesReadUpToTheLimit) {
  // Many instances under few names: one record per name, the last coordinates.
  bool cut_short = true;
  // 3000 instances, but only three names: the limit goes by records kept, not by instances
  // declared.
  auto records = fp::font_parse(variable_with_instances(3, 1000), false, false, cut_short);
  EXPECT_FALSE(cut_short);
  ASSERT_EQ(records.size(), 3u);
  // The last of 1000 instances has r = 999, so its weight is 100 + 999 * 0.5 = 599.5, which a
  // float holds exactly.
  for (const auto& r : records) EXPECT_EQ(r.weight, 599.5f) << r.style;

  // Forty names more than the limit, two instances each. The flag is false from the check above,
  // so this call itself must set it.
  records = fp::font_parse(variable_with_instances(int(fp::kMaxRecordsPerFile) + 40, 2), false, false, cut_short);
  EXPECT_TRUE(cut_short);
  ASSERT_EQ(records.size(), fp::kMaxRecordsPerFile);
  std::set<std::string> styles;
  for (const auto& r : records) styles.insert(r.style);
  // As many styles as records means that no name came back twice.
  EXPECT_EQ(styles.size(), fp::kMaxRecordsPerFile);
  // Names count from 0, so "Style 255" is the 256th: the first names are kept and the later ones
  // dropped.
  EXPECT_TRUE(styles.count("Style 0") && styles.count("Style 255") && !styles.count("Style 256"));
}
