/*
 * Checks the catalogue text, a single JSON object that maps each font path to its file record.
 * Writing fills a string and reports an error value. Reading gives either the whole map or an
 * empty result without a message, so the rejection tests can tell only that a text failed. For
 * that reason most texts start from one valid record body and change a single part of it.
 */
#include "server/context/fonts_local.hpp"

#include <gtest/gtest.h>

using namespace fontdock;
using context::FontsLocalMap;

namespace {

// Puts the same path in the record and in its faces. Two faces and a quoted family name make the
// round trip cover a list with several entries and escaped text.
utils::FontInfo record(const std::string& path, const std::string& tag) {
  utils::FontInfo r;
  r.file_type = "file";
  r.size = 1234;
  r.created = {1700000000, 5};
  r.modified = {1700000001, 999999999};
  r.font_path = path;
  r.tag = tag;
  utils::FontDetails face;
  face.path = path;
  face.postscript_name = "Sans-Bold";
  face.family = "Sans \"Quoted\"";
  face.weight = 700;
  face.width = 5;
  face.cover_url = "/svg/Sans-Bold-family.svg?style=/svg/Sans-Bold-style.svg";
  r.info = {face, face};
  return r;
}

const std::string kTime = R"({"secs_since_epoch":1,"nanos_since_epoch":2})";

// Wraps bare members as the one record of a catalogue, so the argument must come without its own
// braces.
std::string stored(const std::string& members) { return "{\"/f/A.ttf\":{" + members + "}}"; }

// Kept without braces so that a case can append a member. It uses kTime, which has to stay above
// it because these strings are initialized in order of definition.
const std::string kComplete = R"("file_type":"file","size":1,"created":)" + kTime + R"(,"modified":)" + kTime +
                              R"(,"font_path":"/f/A.ttf","tag":"user","info":[])";

}  // namespace

TEST(CatalogueFile, WritesAndReadsBack) {
  FontsLocalMap map;
  map.emplace("/Library/Fonts/A.ttf", record("/Library/Fonts/A.ttf", "system"));
  map.emplace("/Users/a/Library/Fonts/B.otf", record("/Users/a/Library/Fonts/B.otf", "user"));
  std::string text;
  ASSERT_FALSE(context::serialize_fonts_local(map, text));
  // The catalogue is written on one line.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find(R"("created":{"secs_since_epoch":1700000000,"nanos_since_epoch":5},"modified":)"),
            std::string::npos);
  auto back = context::parse_font_info_json(text);
  ASSERT_TRUE(back);
  // Map equality compares the paths and the full records, faces included.
  EXPECT_EQ(*back, map);

  std::string empty;
  ASSERT_FALSE(context::serialize_fonts_local({}, empty));
  EXPECT_EQ(empty, "{}");
}

TEST(CatalogueFile, ReadingAcceptsWhatTheFormatAllows) {
  struct Case {
    const char* what;
    std::string text;
    // Counts distinct paths, so a path given twice adds one.
    size_t records;
  };
  const Case cases[] = {
      {"empty object", "{}", 0},
      {"whitespace between tokens", " \n{ \"/f/A.ttf\" : { " + kComplete + " } }\t", 1},
      {"members in another order", stored(R"("tag":"user","info":[],"font_path":"/f/A.ttf","modified":)" + kTime +
                                          R"(,"created":)" + kTime + R"(,"size":1,"file_type":"file")"),
       1},
      {"an unknown member is skipped", stored(kComplete + R"(,"note":{"x":[1,2]})"), 1},
      {"a record as an array of its values",
       R"({"/f/A.ttf":["file",1,)" + kTime + "," + kTime + R"(,"/f/A.ttf","user",[]]})", 1},
      {"a path twice: the last counts",
       "{\"/f/A.ttf\":{" + kComplete + "},\"/f/A.ttf\":{" + kComplete + "}}", 1},
  };
  for (const auto& c : cases) {
    auto parsed = context::parse_font_info_json(c.text);
    ASSERT_TRUE(parsed) << c.what;
    EXPECT_EQ(parsed->size(), c.records) << c.what;
  }
  // A count can't tell which of two records was kept, so here their sizes differ: 1 in the first
  // and 7 in the second. The 8 is the length of "size":1 with its quotes.
  auto last = context::parse_font_info_json(
      "{\"/f/A.ttf\":{" + kComplete + "},\"/f/A.ttf\":{" +
      std::string(kComplete).replace(kComplete.find("\"size\":1"), 8, "\"size\":7") + "}}");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at("/f/A.ttf").size, 7u);
}

// A repeated member inside a record is rejected, although a repeated path is not. Empty text is
// rejected too: an empty catalogue has to be written as {}. Replacing kTime changes its first
// occurrence, the created time, and 4294967296 is one more than 32 bits can hold.
TEST(CatalogueFile, AnyMalformedPartRejectsTheWholeFile) {
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"nothing", ""},
      {"whitespace only", "  \n"},
      {"text after the object", "{} x"},
      {"a top-level array", "[]"},
      {"a record without tag", stored(R"("file_type":"file","size":1,"created":)" + kTime + R"(,"modified":)" +
                                      kTime + R"(,"font_path":"/f/A.ttf","info":[])")},
      {"a member twice", stored(kComplete + R"(,"tag":"user")")},
      {"a time object with a third member",
       stored(std::string(kComplete).replace(kComplete.find(kTime), kTime.size(),
                                             R"({"secs_since_epoch":1,"nanos_since_epoch":2,"x":0})"))},
      {"a negative size", stored(std::string(kComplete).replace(kComplete.find("\"size\":1"), 8, "\"size\":-1"))},
      {"a fractional size", stored(std::string(kComplete).replace(kComplete.find("\"size\":1"), 8, "\"size\":1.5"))},
      {"nanoseconds beyond 32 bits",
       stored(std::string(kComplete).replace(kComplete.find(kTime), kTime.size(),
                                             R"({"secs_since_epoch":1,"nanos_since_epoch":4294967296})"))},
      {"a null value", stored(std::string(kComplete).replace(kComplete.find("\"user\""), 6, "null"))},
      {"a malformed face", stored(std::string(kComplete).replace(kComplete.find("[]"), 2, "[{\"path\":1}]"))},
      {"one good and one bad record", "{\"/f/A.ttf\":{" + kComplete + "},\"/f/B.ttf\":{}}"},
  };
  // The last case shows that a good record isn't kept when another one fails.
  for (const auto& c : cases) EXPECT_FALSE(context::parse_font_info_json(c.text)) << c.what;
}

TEST(CatalogueFile, WritingFailsOnPathsThatAreNotText) {
  FontsLocalMap map;
  // Byte 0xff can't occur in UTF-8. It stands both in the key and in the record's own paths.
  map.emplace(std::string("/f/\xff.ttf"), record(std::string("/f/\xff.ttf"), "user"));
  std::string text;
  EXPECT_EQ(context::serialize_fonts_local(map, text), "path contains invalid UTF-8 characters");

  FontsLocalMap old;
  auto r = record("/f/A.ttf", "user");
  r.modified = {-1, 0};  // before 1970
  old.emplace("/f/A.ttf", r);
  std::string text2;
  // Checks just that an error comes back, not its wording.
  EXPECT_TRUE(context::serialize_fonts_local(old, text2));
}
