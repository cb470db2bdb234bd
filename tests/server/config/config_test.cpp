/*
 * Checks the config file from its exact text through strict parsing, first creation and rewriting
 * to the salvage of a damaged file. config_to_json and parse_config have to undo each other.
 * init_config_at creates an absent file but throws on a damaged one, while read_config_leniently
 * takes what it can, key by key. init_global_config brings these together: it always yields a
 * usable config and leaves an existing file as it was. That last test runs it in child processes,
 * because the config path is fixed once per process.
 */
#include "server/config/config.hpp"

#include "server/utils/json_reader.hpp"
#include "tests/server/utils/test_env.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

using namespace fontdock::config;
using namespace fontdock::testing;

namespace {
// The exact text of a default config: keys in alphabetical order, two spaces of indent and no
// newline at the end. Tests compare files with it byte for byte.
const std::string kDefaultFile =
    "{\n"
    "  \"cache_version\": \"1\",\n"
    "  \"custom_paths\": [],\n"
    "  \"font_cache_count\": 20,\n"
    "  \"font_cache_size\": 1073741824,\n"
    "  \"upload_limit_size\": 104857600\n"
    "}";
}  // namespace

TEST(Config, FileLayout) {
  EXPECT_EQ(config_to_json(Config{}), kDefaultFile);
  Config c;
  c.cache_version = "1.0.5";
  // The quote and the tab check that strings are escaped; the parse at the end checks that they
  // come back.
  c.custom_paths = {{"/Fonts/a\"b", "t1"}, {"/x", "\t"}};
  EXPECT_EQ(config_to_json(c),
            "{\n"
            "  \"cache_version\": \"1.0.5\",\n"
            "  \"custom_paths\": [\n"
            "    {\n"
            "      \"path\": \"/Fonts/a\\\"b\",\n"
            "      \"tag\": \"t1\"\n"
            "    },\n"
            "    {\n"
            "      \"path\": \"/x\",\n"
            "      \"tag\": \"\\t\"\n"
            "    }\n"
            "  ],\n"
            "  \"font_cache_count\": 20,\n"
            "  \"font_cache_size\": 1073741824,\n"
            "  \"upload_limit_size\": 104857600\n"
            "}");
  EXPECT_EQ(parse_config(config_to_json(c)), c);
}

TEST(Config, StrictReading) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The three number keys, shared so that the object cases differ only in what stands before them.
  const std::string rest = R"("font_cache_count":1,"font_cache_size":2,"upload_limit_size":1048576)";
  // An object may hold unknown keys but must have each known key exactly once; an array must hold
  // exactly the five values in field order. Numbers must be plain whole digits, so 1.0 and 1e2 are
  // refused although their values are whole. 18446744073709551615 is 2^64 - 1, the largest that
  // fits; one more is refused.
  const Case cases[] = {
      {R"({"cache_version":"1","custom_paths":[],)" + rest + "}", true},
      {R"({"extra":{"a":[1]},"cache_version":"1","custom_paths":[],)" + rest + "}", true},
      {R"(["1",[],1,2,1048576])", true},
      {R"(["1",[["/p","t"]],1,2,1048576])", true},
      {R"({"cache_version":"1","custom_paths":[{"path":"/p","tag":"t","x":0}],)" + rest + "}", true},
      {" \t\r\n" + std::string(R"(["1",[],1,2,18446744073709551615])") + "\n", true},
      {R"({"cache_version":"1","custom_paths":[{"path":"/p"}],)" + rest + "}", false},
      {R"({"cache_version":"1","custom_paths":[["/p"]],)" + rest + "}", false},
      {R"({"cache_version":"1",)" + rest + "}", false},
      {R"({"cache_version":"1","cache_version":"1","custom_paths":[],)" + rest + "}", false},
      {R"(["1",[],1,2])", false},
      {R"(["1",[],1,2,3,4])", false},
      {R"(["1",[],-1,2,3])", false},
      {R"(["1",[],1.0,2,3])", false},
      {R"(["1",[],1e2,2,3])", false},
      {R"(["1",[],"1",2,3])", false},
      {R"(["1",[],null,2,3])", false},
      {R"([null,[],1,2,3])", false},
      {R"(["1",[],1,2,18446744073709551616])", false},
      {R"(["1",[],1,2,3] x)", false},
      {R"(["1",[],1,2,3]{})", false},
  };
  for (const auto& c : cases) {
    std::string err;
    try {
      parse_config(c.text);
    } catch (const fontdock::json::Error& e) {
      err = e.what();
    }
    // An empty text stands for success, so a refusal must also carry a message. Any other
    // exception type is not caught and fails the test.
    EXPECT_EQ(err.empty(), c.ok) << c.text << " " << err;
  }
  EXPECT_EQ(parse_config(R"(["1",[],1,2,1048576])").upload_limit_size, 1048576u);
}

TEST(Config, InitCreatesTheDefaultFile) {
  TempDir t;
  auto path = t.path() / "config.json";
  EXPECT_EQ(init_config_at(path), Config{});
  EXPECT_EQ(read_file(path), kDefaultFile);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The umask can be read only by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The file gets the mode of an ordinary new file: with a umask of 022 that is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // Only the file is left in the folder: no temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path()), {}), 1);
}

TEST(Config, InitReadsAnExistingFileAndKeepsIt) {
  TempDir t;
  auto path = t.path() / "config.json";
  const std::string text = R"({"cache_version":"1.0.5","custom_paths":[{"path":"/F","tag":"c"}],"font_cache_count":3,)"
                           R"("font_cache_size":4,"upload_limit_size":5,"note":"kept"})";
  write_file(path, text);
  Config c = init_config_at(path);
  EXPECT_EQ(c.cache_version, "1.0.5");
  EXPECT_EQ(c.custom_paths, (std::vector<CustomPath>{{"/F", "c"}}));
  EXPECT_EQ(c.upload_limit_size, 5u);
  // The text is unchanged, unknown "note" included, so reading does not rewrite the file in the
  // standard layout.
  EXPECT_EQ(read_file(path), text);
}

TEST(Config, InitFailsOnADamagedFileAndLeavesIt) {
  TempDir t;
  auto path = t.path() / "config.json";
  // font_cache_size is absent, which is enough for the strict reader to refuse the whole file.
  const std::string text = R"({"cache_version":"1","custom_paths":[],"font_cache_count":3,"upload_limit_size":5})";
  write_file(path, text);
  EXPECT_THROW(init_config_at(path), fontdock::json::Error);
  EXPECT_EQ(read_file(path), text);
}

TEST(Config, WriteNeedsTheFolder) {
  TempDir t;
  try {
    // The parent folder does not exist, and writing must report that and not create it.
    write_config_file(Config{}, t.path() / "missing" / "config.json");
    ADD_FAILURE() << "written";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "No such file or directory (os error 2)");
  }
  EXPECT_FALSE(std::filesystem::exists(t.path() / "missing"));
}

TEST(Config, RewriteKeepsAPrivateModeAndALink) {
  namespace fs = std::filesystem;
  TempDir t;
  Config c;
  c.cache_version = "1.0.5";
  // A private file in place, and one that the data folder only links to.
  auto in_place = t.path() / "config.json";
  write_file(in_place, kDefaultFile);
  // A new file would get its mode from the umask, so finding owner-only access after the rewrite
  // shows that the old file's mode was carried over.
  fs::permissions(in_place, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(t.path() / "data");
  fs::create_directory(t.path() / "dotfiles");
  auto target = t.path() / "dotfiles" / "fontdock.json";
  write_file(target, kDefaultFile);
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  // A relative link is resolved from the folder it lies in, here data, not from the working
  // directory.
  fs::create_symlink("../dotfiles/fontdock.json", t.path() / "data" / "config.json");

  // Each pair is the path written to and the file that really holds the data.
  const std::pair<fs::path, fs::path> cases[] = {{in_place, in_place}, {t.path() / "data" / "config.json", target}};
  for (const auto& [written, real] : cases) {
    write_config_file(c, written);
    EXPECT_EQ(init_config_at(written), c) << written;
    EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write) << real;
  }
  // Replacing the file at the link's own path would turn the link into a plain file; the new text
  // has to land in the target.
  EXPECT_TRUE(fs::is_symlink(t.path() / "data" / "config.json"));
  EXPECT_EQ(read_file(target), config_to_json(c));
}

// A slip costs only what it touches: each key is read on its own, and the
// cache limits that cannot be read evict nothing.
TEST(Config, LenientReadingTakesEachKeyOnItsOwn) {
  // The members without their braces, so that a case can put text around them or leave out the
  // closing brace.
  const std::string whole = R"("cache_version": "1.0.5", "custom_paths": [{"path": "/F", "tag": "c"}],
    "font_cache_count": 40, "font_cache_size": 4096, "upload_limit_size": 2097152)";
  // Works for ASCII only: each character becomes two bytes, one of them zero, in the order asked
  // for.
  auto utf16 = [](const std::string& ascii, bool big_endian) {
    std::string out;
    for (char c : ascii) out += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
    return out;
  };
  Config all;
  all.cache_version = "1.0.5";
  all.custom_paths = {{"/F", "c"}};
  all.font_cache_count = 40;
  all.font_cache_size = 4096;
  all.upload_limit_size = 2097152;
  auto but = [&](auto change) {
    Config c = all;
    change(c);
    return c;
  };
  struct Case {
    const char* what;
    std::string text;
    Config found;
    std::vector<std::string> not_read;
  };
  // A key that cannot be read falls back by kind: the two cache limits become kNoLimit, while the
  // version and the upload limit take their defaults. The order of the cases matters, because one
  // is picked by index below.
  const Case cases[] = {
      {"comments and trailing commas",
       "// mine\n{\n  /* limits */ " + whole + ",\n  \"note\": [1, 2,],\n}\n", all, {}},
      {"a byte-order mark", "\xEF\xBB\xBF{" + whole + "}", all, {}},
      {"UTF-16 with a byte-order mark", "\xFF\xFE" + utf16("{" + whole + "}", false), all, {}},
      {"UTF-16, big-endian, without one", utf16("{" + whole + "}", true), all, {}},
      {"array form with a trailing comma", R"(["1.0.5", [["/F", "c"]], 40, 4096, 2097152,])", all, {}},
      {"cut after the last value", "{" + whole, all, {}},
      {"a count of the wrong type", "{" + std::string(whole).replace(whole.find("40"), 2, "\"40\"") + "}",
       but([](Config& c) { c.font_cache_count = kNoLimit; }),
       {"font_cache_count (no upload is evicted for their number)"}},
      {"no size",
       R"({"cache_version": "1.0.5", "custom_paths": [{"path": "/F", "tag": "c"}], "font_cache_count": 40,
           "upload_limit_size": 2097152})",
       but([](Config& c) { c.font_cache_size = kNoLimit; }), {"font_cache_size (no upload is evicted for their size)"}},
      // Neither of two members without a comma between them is read.
      {"a missing comma", "{" + std::string(whole).replace(whole.find(", \"font_cache_size\""), 1, "") + "}",
       but([](Config& c) {
         c.font_cache_count = kNoLimit;
         c.font_cache_size = kNoLimit;
       }),
       {"font_cache_count (no upload is evicted for their number)",
        "font_cache_size (no upload is evicted for their size)"}},
      {"a key given twice", "{" + whole + ", \"upload_limit_size\": 1}",
       but([](Config& c) { c.upload_limit_size = 104857600; }), {"upload_limit_size (default 104857600)"}},
      {"one custom path without its tag",
       "{" + std::string(whole).replace(whole.find("[{"), 1, R"([{"path": "/G"}, )") + "}", all, {}},
      {"a version that is no text", "{" + std::string(whole).replace(whole.find("\"1.0.5\""), 7, "105") + "}",
       but([](Config& c) { c.cache_version = "1"; }), {"cache_version (default \"1\")"}},
  };
  for (const auto& c : cases) {
    const auto found = read_config_leniently(c.text);
    EXPECT_EQ(found.config, c.found) << c.what;
    EXPECT_EQ(found.not_read, c.not_read) << c.what;
    // Each of the five keys must be reported once, either as used or as not read.
    EXPECT_EQ(found.used.size() + found.not_read.size(), 5u) << c.what;
  }
  // Case 10 is the custom path without its tag. Only that entry is dropped, so custom_paths still
  // counts as used and the note says 1 of 2.
  const auto paths = read_config_leniently(cases[10].text);
  EXPECT_NE(std::find(paths.used.begin(), paths.used.end(), "custom_paths [\"/F\"] (1 of 2 entries)"),
            paths.used.end());
  // Nothing to read: the defaults, and no limit.
  for (const std::string text : {"", "custom_paths = /Fonts", "{\"cache_version\": \"1.0\xE9\"}", "\xFF\xFE{"}) {
    // The last two texts are broken at the byte level: a lone E9 is not valid UTF-8, and a UTF-16
    // mark followed by one byte leaves half a unit.
    const auto found = read_config_leniently(text);
    EXPECT_EQ(found.config, nothing_read().config) << text;
    EXPECT_TRUE(found.used.empty()) << text;
  }
  // This is where nothing_read differs from Config{}, whose default count of 20 could evict
  // uploads the user meant to keep.
  EXPECT_EQ(nothing_read().config.font_cache_count, kNoLimit);
  EXPECT_EQ(nothing_read().config.upload_limit_size, Config{}.upload_limit_size);
}

// Whatever is wrong, what can be read is used; a file that is there but
// cannot be read strictly is never written over.
TEST(Config, GlobalConfigUsesWhatCanBeReadAndKeepsTheFile) {
  namespace fs = std::filesystem;
  // In this style the child starts the test program anew and runs this test up to its own death
  // test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SharedTempDir t;
  enum class Place { none, file, folder, fifo, link_nowhere };
  struct Case {
    const char* name;
    Place place;
    std::string text;                  // of the file
    bool folder;                       // fontsInfo exists
    Config used;
    std::optional<std::string> after;  // config.json afterwards, when a file
  };
  const std::string lacking = R"({"cache_version":"1","custom_paths":[],"font_cache_count":1,"upload_limit_size":7})";
  const std::string stray_comma =
      "{\n  \"cache_version\": \"1.0.5\",\n  \"custom_paths\": [{\"path\": \"/Fonts\", \"tag\": \"c\"},],\n"
      "  \"font_cache_count\": 3,\n  \"font_cache_size\": 4,\n  \"upload_limit_size\": 5\n}\n";
  Config valid;
  valid.font_cache_count = 1;
  valid.font_cache_size = 2;
  valid.upload_limit_size = 1048576;
  Config lacking_used;
  lacking_used.font_cache_count = 1;
  lacking_used.font_cache_size = kNoLimit;
  lacking_used.upload_limit_size = 7;
  const Config stray_used{"1.0.5", {{"/Fonts", "c"}}, 3, 4, 5};
  const Config nothing = nothing_read().config;
  // A file that is absent gives the plain defaults, and is created only if its folder exists.
  // Something that is there but cannot be read gives the values of nothing_read, without cache
  // limits, and stays as it is.
  const Case cases[] = {
      {"absent", Place::none, "", true, Config{}, kDefaultFile},
      {"no-folder", Place::none, "", false, Config{}, std::nullopt},
      {"valid", Place::file, R"(["1",[],1,2,1048576])", true, valid, R"(["1",[],1,2,1048576])"},
      {"lacking", Place::file, lacking, true, lacking_used, lacking},
      {"stray-comma", Place::file, stray_comma, true, stray_used, stray_comma},
      {"not-json", Place::file, "cache_version = 1.0.5\n", true, nothing, "cache_version = 1.0.5\n"},
      {"folder", Place::folder, "", true, nothing, std::nullopt},
      {"fifo", Place::fifo, "", true, nothing, std::nullopt},
      {"link-nowhere", Place::link_nowhere, "", true, nothing, std::nullopt},
  };
  // The child compares the config and reports through its exit code, 0 for equal; the parent then
  // looks at what the child left on disk.
  for (const auto& c : cases) {
    auto root = t.path() / c.name;
    const auto file = root / "fontsInfo/config.json";
    // The folder behind the dangling link exists, so a write through the link would succeed and
    // show up here.
    const auto volume = root / "volume";
    fs::create_directories(volume);
    if (c.folder) fs::create_directories(root / "fontsInfo");
    // The child of each death test runs the steps before it again.
    fs::remove_all(file);
    switch (c.place) {
      case Place::none: break;
      case Place::file: write_file(file, c.text); break;
      case Place::folder: fs::create_directory(file); break;
      case Place::fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0); break;
      case Place::link_nowhere: fs::create_symlink(volume / "config.json", file); break;
    }
    // A fresh process: CONFIG_JSON is fixed once per process.
    EXPECT_EXIT(
        {
          setenv("ROOT_PATH", root.c_str(), 1);
          std::exit(init_global_config() == c.used ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
    // Without this test the iterator would throw in the case that has no folder.
    if (c.folder) {
      for (const auto& e : fs::directory_iterator(root / "fontsInfo"))
        EXPECT_EQ(e.path().filename(), "config.json") << c.name << ": nothing beside it";
    }
    // symlink_status does not follow links, so a link to a regular file would not pass.
    if (c.after) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << c.name;
      EXPECT_EQ(read_file(file), *c.after) << c.name;
    } else if (c.place == Place::none) {
      EXPECT_FALSE(fs::exists(file)) << c.name;
    }
    if (c.place == Place::folder) {
      EXPECT_TRUE(fs::is_directory(file)) << c.name;
    }
    if (c.place == Place::fifo) {
      EXPECT_TRUE(fs::is_fifo(file)) << c.name;
    }
    // Nothing was written through the link.
    if (c.place == Place::link_nowhere) {
      EXPECT_TRUE(fs::is_symlink(file)) << c.name;
      EXPECT_TRUE(fs::is_empty(volume)) << c.name;
    }
  }
}
