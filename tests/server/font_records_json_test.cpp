#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>

#include "server/utils/get_font_info.hpp"

namespace u = fontdock::utils;

namespace {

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

std::string details_json(const u::FontDetails& f) {
  std::string out;
  EXPECT_FALSE(u::serialize_font_details(f, out));
  return out;
}

}  // namespace

TEST(FontRecordsJson, StoredFaceKeysInDeclaredOrder) {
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
    EXPECT_NE(out.find(std::string("\"weight\":") + c.text + ","), std::string::npos) << out;
  }
}

TEST(FontRecordsJson, FileRecordWithTimesAndFaces) {
  u::FontInfo info;
  info.file_type = "file";
  info.size = 123456;
  info.created = {1700000000, 5};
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
  out.clear();
  ASSERT_FALSE(u::serialize_font_info(info, out));
  const std::string face = details_json(sample_face());
  EXPECT_NE(out.find("\"info\":[" + face + "," + face + "]}"), std::string::npos);
}

TEST(FontRecordsJson, WriteErrors) {
  u::FontInfo info;
  info.created = {-1, 0};
  std::string out;
  EXPECT_EQ(u::serialize_font_info(info, out), "SystemTime must be later than UNIX_EPOCH");
  info.created = {0, 0};
  info.font_path = "/fonts/\xFF.ttf";
  out.clear();
  EXPECT_EQ(u::serialize_font_info(info, out), "path contains invalid UTF-8 characters");
  info.font_path = "/fonts/a.ttf";
  info.info = {sample_face()};
  info.info[0].path = "\xC3";
  out.clear();
  EXPECT_EQ(u::serialize_font_info(info, out), "path contains invalid UTF-8 characters");
}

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
  EXPECT_EQ(u::serialize_font_list({bad}, out), "path contains invalid UTF-8 characters");
}

TEST(FileMetadata, FileFolderAndMissingPath) {
  const auto dir = std::filesystem::temp_directory_path() / "file_metadata_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto file = dir / "a.ttf";
  std::ofstream(file) << "12345";
  struct timespec times[2] = {{1600000000, 123456789}, {1650000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

  auto m = std::get<u::FileMetadata>(u::get_file_metadata(file.string()));
  EXPECT_EQ(m.file_type, "file");
  EXPECT_EQ(m.size, 5u);
  EXPECT_EQ(m.modified, (u::SystemTime{1650000000, 987654321}));
  // Birth time: now on file systems that keep it, else the modification time.
  EXPECT_TRUE(m.created == m.modified || m.created.secs > 1700000000) << m.created.secs;

  // Links are followed.
  std::filesystem::create_symlink(file, dir / "link.ttf");
  EXPECT_EQ(std::get<u::FileMetadata>(u::get_file_metadata((dir / "link.ttf").string())).size, 5u);
  EXPECT_EQ(std::get<u::FileMetadata>(u::get_file_metadata(dir.string())).file_type, "directory");
  EXPECT_EQ(std::get<u::FileMetadata>(u::get_file_metadata("/dev/null")).file_type, "unknown");
  EXPECT_EQ(std::get<std::string>(u::get_file_metadata((dir / "missing.ttf").string())),
            "No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}
