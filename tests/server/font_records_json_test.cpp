/*
 * Checks the JSON form of font records in both directions, and the file metadata read from disk.
 * The write tests compare literal text, so they pin key names, key order and number spelling. The
 * read tests feed changed copies of that text and compare the resulting structs or error messages.
 * Failures arrive in two ways: the writers return a value that tests false on success and equals a
 * message on failure, while the readers throw fontdock::json::Error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>

#include "server/utils/get_font_info.hpp"

namespace u = fontdock::utils;

namespace {

// The strings are picked to exercise the writer: quotes in the family, a slash and a backslash in
// the localized style, and multi-byte UTF-8 in the localized family. StoredFaceKeysInDeclaredOrder
// and AnswerForm spell these values out in their expected text, so a change here has to be
// repeated there.
u::FontDetails sample_face() {
  u::FontDetails f;
  f.path = "/Library/Fonts/Demo.ttf";
  f.postscript_name = "Demo-Bold";
  f.used_post_script_name = "Demo-Bold,Demo-BoldMT";
  f.width = 5;
  f.weight = 400;
  f.style = "Bold";
  f.family = "Demo \"Sans\"";
  f.localized_family = "\xE5\xAD\x97\xE4\xBD\x93";
  f.localized_style = "a/b\\c";
  f.italic = true;
  f.monospace = false;
  f.cover_url = "/svg/Demo-Bold-family.svg?style=/svg/Demo-Bold-style.svg";
  f.is_variable = false;
  f.is_system = true;
  return f;
}

// Uses EXPECT because ASSERT macros can't be used in a function that returns a value. After a
// failed write the caller still compares whatever out holds.
std::string details_json(const u::FontDetails& f) {
  std::string out;
  EXPECT_FALSE(u::serialize_font_details(f, out));
  return out;
}

}  // namespace

TEST(FontRecordsJson, StoredFaceKeysInDeclaredOrder) {
  // Compares the whole text, so stray whitespace or a moved key fails too. Whole floats keep a
  // ".0" (5 becomes 5.0), the backslash is doubled, and the slash and the UTF-8 bytes pass through
  // unchanged.
  EXPECT_EQ(details_json(sample_face()),
            "{\"path\":\"/Library/Fonts/Demo.ttf\",\"postscript_name\":\"Demo-Bold\","
            "\"used_post_script_name\":\"Demo-Bold,Demo-BoldMT\",\"width\":5.0,\"weight\":400.0,"
            "\"style\":\"Bold\",\"family\":\"Demo \\\"Sans\\\"\",\"localized_family\":\"\xE5\xAD\x97\xE4\xBD\x93\","
            "\"localized_style\":\"a/b\\\\c\",\"italic\":true,\"monospace\":false,"
            "\"cover_url\":\"/svg/Demo-Bold-family.svg?style=/svg/Demo-Bold-style.svg\","
            "\"is_variable\":false,\"is_system\":true}");
}

TEST(FontRecordsJson, StringEscapes) {
  u::FontDetails f;
  f.style = std::string("\x01\x08\t\n\x0b\x0c\r\x1f\x7f/\"\\", 12);
  const std::string out = details_json(f);
  EXPECT_NE(out.find("\"style\":\"\\u0001\\b\\t\\n\\u000b\\f\\r\\u001f\x7f/\\\"\\\\\""), std::string::npos) << out;
}

// Finite floats are written with a fraction even when whole, and with enough digits to read back
// as the same float: one third gives 0.33333334, not the longer digits of a double. JSON has no
// number for infinity or NaN, so both become null.
TEST(FontRecordsJson, FloatRule) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {
      {400.0f, "400.0"}, {5.0f, "5.0"},   {0.0f, "0.0"},         {450.5f, "450.5"},
      {1.0f / 3.0f, "0.33333334"}, {-12.0f, "-12.0"}, {87.5f, "87.5"},
      {std::numeric_limits<float>::infinity(), "null"}, {std::nanf(""), "null"},
  };
  for (const auto& c : cases) {
    u::FontDetails f;
    f.weight = c.v;
    const std::string out = details_json(f);
    // The comma closes the match. Without it, an expected 400.0 would also be found in a longer
    // number such as 400.05.
    EXPECT_NE(out.find(std::string("\"weight\":") + c.text + ","), std::string::npos) << out;
  }
}

TEST(FontRecordsJson, FileRecordWithTimesAndFaces) {
  u::FontInfo info;
  info.file_type = "file";
  info.size = 123456;
  info.created = {1700000000, 5};
  // 999999999 is the largest nanosecond part that doesn't make up another whole second.
  info.modified = {1700000001, 999999999};
  info.font_path = "/Library/Fonts/Demo.ttf";
  info.tag = "system";
  std::string out;
  ASSERT_FALSE(u::serialize_font_info(info, out));
  EXPECT_EQ(out,
            "{\"file_type\":\"file\",\"size\":123456,"
            "\"created\":{\"secs_since_epoch\":1700000000,\"nanos_since_epoch\":5},"
            "\"modified\":{\"secs_since_epoch\":1700000001,\"nanos_since_epoch\":999999999},"
            "\"font_path\":\"/Library/Fonts/Demo.ttf\",\"tag\":\"system\",\"info\":[]}");
  info.info = {sample_face(), sample_face()};
  // Emptied between the calls so that the search below can't match text left from the first
  // record.
  out.clear();
  ASSERT_FALSE(u::serialize_font_info(info, out));
  const std::string face = details_json(sample_face());
  // A face inside a record has the same text as a face written alone, and the closing "]}" shows
  // that info is the last key.
  EXPECT_NE(out.find("\"info\":[" + face + "," + face + "]}"), std::string::npos);
}

TEST(FontRecordsJson, WriteErrors) {
  u::FontInfo info;
  // One second before the epoch, which the written form can't express because it counts seconds up
  // from 1970.
  info.created = {-1, 0};
  std::string out;
  EXPECT_EQ(u::serialize_font_info(info, out), "SystemTime must be later than UNIX_EPOCH");
  // The time is made valid again so that the path is the part left to fail.
  info.created = {0, 0};
  info.font_path = "/fonts/\xFF.ttf";
  out.clear();
  EXPECT_EQ(u::serialize_font_info(info, out), "path contains invalid UTF-8 characters");
  info.font_path = "/fonts/a.ttf";
  info.info = {sample_face()};
  // 0xC3 opens a two-byte UTF-8 sequence that is cut short here. The record's own path is valid by
  // now, so the error has to come up from the nested face.
  info.info[0].path = "\xC3";
  out.clear();
  EXPECT_EQ(u::serialize_font_info(info, out), "path contains invalid UTF-8 characters");
}

// The answer form differs from the stored one in three ways: keys are in camel case, isSystem
// comes before isVariable, and the path is taken from the file record.
TEST(FontRecordsJson, AnswerForm) {
  u::FontInfo file;
  file.font_path = "/Users/a/Library/Fonts/File.ttf";
  u::FontDetails face = sample_face();
  face.is_system = false;
  face.is_variable = true;
  const auto answer = u::to_font_details_response(file, face);
  EXPECT_EQ(answer.path, file.font_path);  // the file's path, not the face's
  std::string out;
  ASSERT_FALSE(u::serialize_font_list({answer, answer}, out));
  const std::string one =
      "{\"path\":\"/Users/a/Library/Fonts/File.ttf\",\"postscriptName\":\"Demo-Bold\","
      "\"usedPostScriptName\":\"Demo-Bold,Demo-BoldMT\",\"width\":5.0,\"weight\":400.0,\"style\":\"Bold\","
      "\"family\":\"Demo \\\"Sans\\\"\",\"localizedFamily\":\"\xE5\xAD\x97\xE4\xBD\x93\","
      "\"localizedStyle\":\"a/b\\\\c\",\"italic\":true,\"monospace\":false,"
      "\"coverUrl\":\"/svg/Demo-Bold-family.svg?style=/svg/Demo-Bold-style.svg\","
      "\"isSystem\":false,\"isVariable\":true}";
  EXPECT_EQ(out, "[" + one + "," + one + "]");
  out.clear();
  ASSERT_FALSE(u::serialize_font_list({}, out));
  EXPECT_EQ(out, "[]");
  auto bad = answer;
  bad.path = "\xFF";
  out.clear();
  // One bad element fails the whole list.
  EXPECT_EQ(u::serialize_font_list({bad}, out), "path contains invalid UTF-8 characters");
}

TEST(FileMetadata, FileFolderAndMissingPath) {
  // mkdtemp needs the six X characters at the end and overwrites them in place. The template is
  // therefore a modifiable string, and dir is copied from it after the call.
  std::string tmpl = (std::filesystem::temp_directory_path() / "file-metadata-XXXXXX").string();
  ASSERT_TRUE(mkdtemp(tmpl.data()));
  const std::filesystem::path dir = tmpl;
  const auto file = dir / "a.ttf";
  std::ofstream(file) << "12345";
  // utimensat takes the access time first and the modification time second. The two differ, so
  // reading the wrong one would show up below.
  struct timespec times[2] = {{1600000000, 123456789}, {1650000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  // std::get throws if the result holds the error string, so an unexpected failure ends the test
  // here.
  auto m = std::get<u::FileMetadata>(u::get_file_metadata(file.string()));
  EXPECT_EQ(m.file_type, "file");
  EXPECT_EQ(m.size, 5u);
  EXPECT_EQ(m.modified, (u::SystemTime{1650000000, 987654321}));
  // Birth time: now on file systems that keep it, else the modification time.
  EXPECT_TRUE(m.created == m.modified || m.created.secs > 1700000000) << m.created.secs;

  // Links are followed.
  std::filesystem::create_symlink(file, dir / "link.ttf");
  // Five bytes is the size of the target's content, not of the link.
  EXPECT_EQ(std::get<u::FileMetadata>(u::get_file_metadata((dir / "link.ttf").string())).size, 5u);
  EXPECT_EQ(std::get<u::FileMetadata>(u::get_file_metadata(dir.string())).file_type, "directory");
  // A device is neither a regular file nor a directory.
  EXPECT_EQ(std::get<u::FileMetadata>(u::get_file_metadata("/dev/null")).file_type, "unknown");
  EXPECT_EQ(std::get<std::string>(u::get_file_metadata((dir / "missing.ttf").string())),
            "No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

namespace {

// Spelled exactly as the writer would spell it, because one test below reads it, writes it again
// and compares the two texts.
const std::string kFace =
    "{\"path\":\"/f/a.ttf\",\"postscript_name\":\"A-Bold\",\"used_post_script_name\":\"A-Bold,A\","
    "\"width\":5.0,\"weight\":700.0,\"style\":\"Bold\",\"family\":\"A\",\"localized_family\":\"A\","
    "\"localized_style\":\"Bold\",\"italic\":false,\"monospace\":true,\"cover_url\":\"\","
    "\"is_variable\":false,\"is_system\":true}";

// A text that is accepted gives "no error", which contains none of the expected messages, so wrong
// acceptance fails the check as well. The flag selects the single-record reader over the face-list
// reader.
std::string read_error(std::string_view text, bool file_record = false) {
  try {
    if (file_record)
      u::deserialize_font_info(text);
    else
      u::deserialize_font_details(text);
  } catch (const fontdock::json::Error& e) {
    return e.what();
  }
  return "no error";
}

// Changes the first occurrence only, so replacing "{" inserts at the start of the object. The
// searched text must be present: otherwise find returns npos and replace throws std::out_of_range.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}

}  // namespace

TEST(FontRecordsJson, RoundTrips) {
  u::FontInfo info;
  info.file_type = "file";
  info.size = 42;
  info.created = {10, 20};
  info.modified = {30, 999999999};
  info.font_path = "/fonts/\xE5\xAD\x97.ttc";
  info.tag = "user";
  std::string text;
  ASSERT_FALSE(u::serialize_font_info(info, text));
  EXPECT_EQ(u::deserialize_font_info(text), info);  // no faces: "info":[]
  auto face = sample_face();
  face.width = 87.5f;
  // One third has no exact decimal form, so equality after reading depends on the writer giving
  // enough digits.
  face.weight = 1.0f / 3.0f;
  face.style = std::string("\x01\"\\\n\t/\x7f", 7);
  info.info = {face, sample_face()};
  text.clear();
  ASSERT_FALSE(u::serialize_font_info(info, text));
  // Whitespace before and after the record is accepted.
  EXPECT_EQ(u::deserialize_font_info(" \n\t" + text + "\r\n"), info);
}

TEST(FontRecordsJson, ReaderAcceptsWhatTheStoredFormAllows) {
  // Integer weight, an unknown key (dropped when written again), array form.
  const std::string with_note = replaced(replaced(kFace, "\"weight\":700.0", "\"weight\":700"), "{",
                                         "{\"note\":{\"a\":[1,2,{\"b\":null}]},");
  const auto faces = u::deserialize_font_details("[" + with_note + "]");
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].weight, 700.0f);
  std::string again;
  ASSERT_FALSE(u::serialize_font_details(faces[0], again));
  // The unknown key is gone and the integer 700 comes back as 700.0.
  EXPECT_EQ(again, kFace);
  // In array form the values stand in the order of the written keys. 5 and 7e2 are read as the
  // floats 5.0 and 700.0.
  const auto from_array = u::deserialize_font_details(
      "[[\"/f/a.ttf\",\"A-Bold\",\"A-Bold,A\",5,7e2,\"Bold\",\"A\",\"A\",\"Bold\",false,true,\"\",false,true]]");
  EXPECT_EQ(from_array, faces);
  // Times carry whole seconds out of the nanoseconds; either key order or an array.
  const std::string file = "{\"file_type\":\"file\",\"size\":1,\"created\":{\"nanos_since_epoch\":1500000000,"
                           "\"secs_since_epoch\":10},\"modified\":[3,4],\"font_path\":\"/f\",\"tag\":\"user\","
                           "\"info\":[]}";
  const auto info = u::deserialize_font_info(file);
  // 1500000000 nanoseconds are one second and 500000000 nanoseconds, so 10 seconds become 11.
  EXPECT_EQ(info.created, (u::SystemTime{11, 500000000}));
  EXPECT_EQ(info.modified, (u::SystemTime{3, 4}));
  EXPECT_EQ(u::deserialize_font_info("[\"file\",1,[0,0],[0,0],\"/f\",\"user\",[" + kFace + "]]").info.size(), 1u);
}

TEST(FontRecordsJson, ReaderErrors) {
  // Two cases overflow in different places. 18446744073709551615 is the largest unsigned 64-bit
  // value, so the second carried from 1000000000 nanoseconds pushes it over. 9223372036854775808
  // needs no carry: it is one more than a signed 64-bit value can hold. The duplicate case puts an
  // extra style in front, which makes the original one the repeat.
  struct Case {
    std::string text;
    bool file_record;
    // Matched as a part of the error, which also carries the position.
    std::string message;
  } cases[] = {
      {"[" + replaced(kFace, ",\"cover_url\":\"\"", "") + "]", false, "missing field `cover_url`"},
      {"[" + replaced(kFace, "\"cover_url\":\"\"", "\"cover_url\":null") + "]", false, "invalid type: null"},
      {"[" + replaced(kFace, "\"weight\":700.0", "\"weight\":\"400\"") + "]", false,
       "invalid type: string \"400\", expected f32"},
      {"[" + replaced(kFace, "{", "{\"style\":\"x\",") + "]", false, "duplicate field `style`"},
      {"[[\"/f\",\"a\",\"b\",5,400,\"s\",\"f\",\"lf\",\"ls\",false,false,\"\",false]]", false,
       "invalid length 13, expected struct FontDetails with 14 elements"},
      {"[\"face\"]", false, "expected struct FontDetails"},
      {"[" + kFace + "," + replaced(kFace, "\"italic\":false", "\"italic\":0") + "]", false, "invalid type"},
      {"[\"file\",1,[0,0],[0,0],\"/f\",\"user\"]", true, "invalid length 6, expected struct FontInfo with 7 elements"},
      {"7", true, "expected struct FontInfo"},
      {"{\"file_type\":\"file\",\"size\":1,\"created\":{\"secs_since_epoch\":18446744073709551615,"
       "\"nanos_since_epoch\":1000000000},\"modified\":[0,0],\"font_path\":\"/f\",\"tag\":\"t\",\"info\":[]}",
       true, "overflow deserializing SystemTime epoch offset"},
      {"{\"file_type\":\"file\",\"size\":1,\"created\":[9223372036854775808,0],\"modified\":[0,0],"
       "\"font_path\":\"/f\",\"tag\":\"t\",\"info\":[]}",
       true, "overflow deserializing SystemTime"},
      {"{\"file_type\":\"file\",\"size\":1,\"created\":{\"secs_since_epoch\":1,\"nanos_since_epoch\":0,\"x\":1},"
       "\"modified\":[0,0],\"font_path\":\"/f\",\"tag\":\"t\",\"info\":[]}",
       true, "unknown field `x`"},
      {"{\"file_type\":\"file\",\"size\":-1,\"created\":[0,0],\"modified\":[0,0],\"font_path\":\"/f\",\"tag\":\"t\","
       "\"info\":[]}",
       true, "expected u64"},
      {"{\"file_type\":\"file\",\"size\":1,\"created\":[0,0],\"modified\":[0,0],\"font_path\":\"/f\",\"tag\":\"t\","
       "\"info\":{}}",
       true, "invalid type: map"},
  };
  for (const auto& c : cases) {
    const std::string error = read_error(c.text, c.file_record);
    EXPECT_NE(error.find(c.message), std::string::npos) << error << "\nfor " << c.text;
    // The texts contain no newline, so the line is 1 in each case, while the column is left open.
    EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << error;
  }
}
