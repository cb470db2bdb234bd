/*
 * Checks, with no server running, how scanned font files turn into answers. A predicate picks
 * files by tag, flattening makes one record per face, and the records are then written out as JSON
 * text. A separate test covers reading the path field from a query string. Failures come back as
 * values or error texts, not exceptions, so the cases compare the texts themselves. The file()
 * helper builds input for the selection and flattening tests; the JSON test fills its record by
 * hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/controller/font_file.hpp"
#include "server/controller/local_fonts.hpp"

using namespace fontdock;

namespace {

// The faces carry a path that differs from the file's, so a flattened record shows which of the
// two was taken. Names count up from Face0 to make the order visible, and faces = 0 gives a file
// without any face.
utils::FontInfo file(const std::string& path, const std::string& tag, int faces) {
  utils::FontInfo f;
  f.font_path = path;
  f.tag = tag;
  for (int i = 0; i < faces; ++i) {
    utils::FontDetails d;
    d.path = "/face/own/path";
    d.postscript_name = "Face" + std::to_string(i);
    f.info.push_back(d);
  }
  return f;
}

}  // namespace

TEST(FontAnswers, SelectionLeavesOutOnlyTheTwoManagers) {
  struct Case {
    const char* tag;
    bool selected;
  };
  // Tags compare whole and with case: "ifonts " with its trailing blank and "Ziyou" with a capital
  // are still selected.
  const Case cases[] = {{"user", true},    {"system", true},  {"custom", true},  {"Ziyou", true},
                        {"ifonts ", true}, {"ifonts", false}, {"ziyou", false}};
  for (const auto& c : cases) EXPECT_EQ(controller::select_local_fonts(file("/a.ttf", c.tag, 1)), c.selected) << c.tag;
}

TEST(FontAnswers, FlatteningGivesOneRecordPerFaceInOrder) {
  // The file without faces must vanish without leaving a gap: 3 + 0 + 1 gives four records, and
  // /c.otf starts again at Face0.
  auto out = controller::flatten_font_infos({file("/a.ttc", "user", 3), file("/b.ttf", "user", 0), file("/c.otf", "system", 1)});
  ASSERT_EQ(out.size(), 4u);
  const char* paths[] = {"/a.ttc", "/a.ttc", "/a.ttc", "/c.otf"};
  const char* names[] = {"Face0", "Face1", "Face2", "Face0"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out[i].path, paths[i]);  // the file's path, not the face's own
    EXPECT_EQ(out[i].postscript_name, names[i]);
  }
  EXPECT_TRUE(controller::flatten_font_infos({}).empty());
}

TEST(FontAnswers, GenericValueSortsKeysAndWidensNumbers) {
  utils::FontDetailsResponse r;
  r.path = "/a.ttf";
  r.postscript_name = "A-Bold";
  r.weight = 400;
  r.width = 0.1f;
  r.family = "A";
  r.is_system = true;
  std::string out;
  ASSERT_FALSE(controller::font_list_to_value({r}, out));
  // Keys are in alphabetical order, not in the order of assignment above. The float 0.1f is
  // widened to double before it is printed, hence 0.10000000149011612, and 400 keeps its ".0".
  EXPECT_EQ(out,
            R"([{"coverUrl":"","family":"A","isSystem":true,"isVariable":false,"italic":false,"localizedFamily":"",)"
            R"("localizedStyle":"","monospace":false,"path":"/a.ttf","postscriptName":"A-Bold","style":"",)"
            R"("usedPostScriptName":"","weight":400.0,"width":0.10000000149011612}])");

  // JSON has no NaN or infinity, so both become null and the call still succeeds.
  r.weight = std::numeric_limits<float>::quiet_NaN();
  r.width = std::numeric_limits<float>::infinity();
  std::string nulls;
  ASSERT_FALSE(controller::font_list_to_value({r}, nulls));
  EXPECT_NE(nulls.find(R"("weight":null,"width":null)"), std::string::npos) << nulls;

  std::string empty;
  ASSERT_FALSE(controller::font_list_to_value({}, empty));
  EXPECT_EQ(empty, "[]");

  // The byte FF never occurs in UTF-8, so the call must return an error text here where the calls
  // above return nothing.
  r.path = "/\xff.ttf";
  std::string bad;
  EXPECT_EQ(controller::font_list_to_value({r}, bad), "path contains invalid UTF-8 characters");
}

TEST(FontFileQuery, TakesOnePathFromTheForm) {
  struct Case {
    const char* query;
    const char* path;   // nullptr: refused
    const char* error;
  };
  // A plus sign means a blank and %2B a plus, while a broken escape such as %zz or a cut-off %4
  // stays as written. An empty value and a bare key both give an empty path, which is not the same
  // as a missing field.
  const Case cases[] = {
      {"path=/a/b.ttf", "/a/b.ttf", ""},
      {"x=1&path=%2Fa%2Fb%20c.ttf&y", "/a/b c.ttf", ""},
      {"path=/a+b.ttf", "/a b.ttf", ""},
      {"path=/a%2Bb.ttf", "/a+b.ttf", ""},
      {"path=/a%zz%4", "/a%zz%4", ""},
      {"path=", "", ""},
      {"path", "", ""},
      {"", nullptr, "missing field `path`"},
      {"paths=/a", nullptr, "missing field `path`"},
      {"path=/a&path=/b", nullptr, "duplicate field `path`"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto path = controller::parse_path_query(c.query, error);
    if (c.path) {
      ASSERT_TRUE(path) << c.query;
      EXPECT_EQ(*path, c.path) << c.query;
    } else {
      EXPECT_FALSE(path) << c.query;
      EXPECT_EQ(error, c.error) << c.query;
    }
  }
}
