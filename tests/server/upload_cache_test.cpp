// The upload cache's records: the stored reader, insertion with eviction and
// replacement by key, and the cache file that every insertion rewrites.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <unordered_set>

#include "server/context/font_cache.hpp"
#include "server/utils/env.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/user_file.hpp"
#include "tests/server/mac_tree.hpp"

namespace fs = std::filesystem;
using namespace fontdock;
using context::FontCache;
using context::FontsCacheMap;

namespace {

// 1024 * 1024 * 1024 bytes, the size limit that most cases here pass.
constexpr std::uint64_t kGiB = 1073741824;

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next line runs. An earlier file is truncated.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A file that cannot be opened reads as an empty string, so a comparison fails on the text instead
// of throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The data root is fixed once per process; each test starts with an empty cache folder.
class CacheRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable must be set before CACHE_FONTS_DIR is first used below. A root given from
    // outside is kept; otherwise the static makes one temporary root that later tests in this
    // process share.
    if (!std::getenv("ROOT_PATH")) {
      static const fs::path root = fontdock::test::make_temp_dir("upload-root");
      setenv("ROOT_PATH", root.c_str(), 1);
    }
    dir_ = utils::CACHE_FONTS_DIR->native();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The log lies beside the cache folder, not in it, so tests can wipe or list the folder
    // without touching the log.
    log_ = fs::path(dir_).parent_path() / "upload-test.log";
    // Removing the old log lets a test count lines and take offsets from its own output alone.
    fs::remove(log_);
    ASSERT_FALSE(utils::install_log_file(log_, 480, false));
  }
  void TearDown() override {
    utils::uninstall_log();
    fs::remove_all(dir_);
    // A record file left unread is held for the process: the next test starts afresh.
    utils::release(utils::CACHE_FONT_ITEMS_JSON->native());
  }

  // A record whose file exists in the cache folder.
  FontCache cached(const std::string& name, std::uint64_t count, std::int64_t time, std::uint64_t size = 10,
                   const std::string& key = "") {
    // Without a key the file name serves as one, so records with different names do not replace
    // each other by key.
    FontCache r{key.empty() ? name : key, "application/octet-stream", name, size, dir_ + "/" + name, count, time,
                "2024-05-01 13:04:05"};
    // The file holds just its own name, whatever size the record states. A record of 512 MiB thus
    // costs a few bytes on disk, and the content later shows which upload survived.
    std::ofstream(r.file_path) << name;
    return r;
  }

  // Files each record under its own file_path, as the cache does. Of two records with one path the
  // first stays, because emplace does not overwrite.
  static FontsCacheMap map_of(const std::vector<FontCache>& records) {
    FontsCacheMap m;
    for (const auto& r : records) m.emplace(r.file_path, r);
    return m;
  }

  // A set of names makes comparisons independent of the map's own order.
  std::set<std::string> names(const FontsCacheMap& m) const {
    std::set<std::string> out;
    for (const auto& [path, r] : m) out.insert(r.file_name);
    return out;
  }

  std::string log() const { return read_file(log_); }

  std::string dir_;
  fs::path log_;
};

// Each case inserts one record, "incoming", into a prepared map and then checks three things that
// must agree: the records in memory, the files in the folder and the saved cache file.
TEST_F(CacheRecords, EvictionFollowsUseThenAgeWithinBothLimits) {
  struct Case {
    const char* what;
    std::vector<FontCache> before;
    std::uint64_t count_limit;
    std::uint64_t size_limit;
    std::set<std::string> evicted;
  };
  // Use is equal and the time rises with the index, so r0 is the oldest and eviction by age runs
  // r0, r1, r2 and so on.
  auto many = [&](int n, std::uint64_t size) {
    std::vector<FontCache> out;
    for (int i = 0; i < n; ++i) out.push_back(cached(fmt::format("r{}", i), 99999, 1000 + i, size));
    return out;
  };
  std::vector<Case> cases;
  // 19 records and the new one make exactly 20, which the limit still allows.
  cases.push_back({"19 of 20: nothing goes", many(19, 10), 20, kGiB, {}});
  {
    auto twenty = many(20, 10);
    twenty[7].count = 99998;  // least used outranks age
    cases.push_back({"20 of 20: the least used goes", twenty, 20, kGiB, {"r7"}});
  }
  cases.push_back({"20 of 20, equal use: the oldest goes", many(20, 10), 20, kGiB, {"r0"}});
  // 20 records of 200 MiB are 4000 MiB. After 14 evictions 1200 MiB remain, still above 1024;
  // after the 15th it is 1000 MiB, so r15 to r19 stay.
  cases.push_back({"20 over 1 GiB: on until the rest is below", many(20, 200 * 1024 * 1024), 20, kGiB,
                   {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "r13", "r14"}});
  // The size limit is applied only once the count is full: 10 records of 512 MiB make 5 GiB, yet
  // 10 is below 20 and nothing is evicted.
  cases.push_back({"10 records of 5 GiB below the count: nothing goes", many(10, 512 * 1024 * 1024), 20, kGiB, {}});
  // "used" has the lowest time, but its higher count outranks age. With a limit of 2, two of the
  // three must go to leave room for the new record.
  cases.push_back({"count 100000 outlives both of 99999",
                   {cached("used", 100000, 0), cached("new", 99999, 2), cached("old", 99999, 1)},
                   2,
                   kGiB,
                   {"old", "new"}});
  // createTime is signed: -5 sorts before 5, where an unsigned comparison would make it the
  // newest.
  cases.push_back({"a negative time is older",
                   {cached("before1970", 99999, -5), cached("after", 99999, 5)}, 2, kGiB, {"before1970"}});
  cases.push_back({"count limit 1 keeps only the new one", {cached("only", 99999, 1)}, 1, kGiB, {"only"}});
  // The limits bear on the earlier records: even with a limit of 0 the incoming one is kept.
  cases.push_back({"count limit 0 empties", many(3, 10), 0, kGiB, {"r0", "r1", "r2"}});
  // Three records reach the count limit of 3, which brings in the size limit; no remainder is
  // below 0 bytes, so all three go.
  cases.push_back({"size limit 0 empties once full by count", many(3, 10), 3, 0, {"r0", "r1", "r2"}});

  for (auto& c : cases) {
    // All the cases were built before this loop, and earlier rounds deleted files such as r0, so
    // each round writes its files again.
    for (const auto& r : c.before) std::ofstream(r.file_path) << r.file_name;  // names recur across cases
    auto map = map_of(c.before);
    std::set<std::string> expected;
    for (const auto& r : c.before)
      if (!c.evicted.contains(r.file_name)) expected.insert(r.file_name);
    expected.insert("incoming");
    context::insert_into_cache(map, cached("incoming", 99999, 5000), c.count_limit, c.size_limit);
    EXPECT_EQ(names(map), expected) << c.what;
    // A record and its file must leave together: a file left behind would take up space with no
    // record, and a record without its file would point at nothing.
    for (const auto& r : c.before)
      EXPECT_EQ(fs::exists(r.file_path), !c.evicted.contains(r.file_name)) << c.what << ": " << r.file_name;
    // Reading the saved file back and comparing whole records shows that the save came after the
    // evictions and included the new record.
    auto stored = json::parse<FontsCacheMap>(read_file(utils::CACHE_FONT_ITEMS_JSON.get()));
    EXPECT_EQ(stored, map) << c.what;
    for (const auto& r : c.before) fs::remove(r.file_path);
  }
}

// The key, not the path, decides what is replaced: "d" takes the place of "a" because both carry
// the key "shared".
TEST_F(CacheRecords, SameKeyIsReplacedAndVanishedFilesStillLeave) {
  auto map = map_of({cached("a", 99999, 1, 10, "shared"), cached("b", 99999, 2, 10, "other"),
                     cached("c", 99999, 3, 10, "gone")});
  // Replacement happens far from the limits and deletes the earlier file.
  context::insert_into_cache(map, cached("d", 99999, 4, 10, "shared"), 20, kGiB);
  EXPECT_EQ(names(map), (std::set<std::string>{"b", "c", "d"}));
  EXPECT_FALSE(fs::exists(dir_ + "/a"));
  EXPECT_EQ(map.at(utils::PathKey(dir_ + "/d")).key, "shared");

  // A record whose file is already gone is replaced all the same, with one ERROR line.
  fs::remove(dir_ + "/c");
  // "e" has the key of "c", whose file was just removed. The failed delete must not keep the old
  // record in the map.
  context::insert_into_cache(map, cached("e", 99999, 5, 10, "gone"), 20, kGiB);
  EXPECT_EQ(names(map), (std::set<std::string>{"b", "d", "e"}));
  // ... and evicted all the same.
  fs::remove(dir_ + "/b");
  // The map holds b, d and e, which fills the limit of 3. Use is equal, so b with time 2 is the
  // oldest and goes, though its file is missing.
  context::insert_into_cache(map, cached("f", 99999, 6, 10, "new"), 3, kGiB);
  EXPECT_EQ(names(map), (std::set<std::string>{"d", "e", "f"}));

  // Each failed delete must be logged exactly once: the line is searched for again just after its
  // first occurrence.
  auto text = log();
  for (const auto* path : {"/c", "/b"}) {
    const std::string line = "ERROR vellox_service_core::server::context::font_state: [insert_font_cache] "
                             "Failed to delete file " + dir_ + path + ": No such file or directory (os error 2)";
    auto at = text.find(line);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << "once";
  }
  EXPECT_NE(text.find("INFO vellox_service_core::server::context::font_state: [insert_font_cache] Adding cache "
                      "record to font_cache_map: " + dir_ + "/f"),
            std::string::npos);
}

// An insertion that cannot be saved is undone: the error text is returned, the new record leaves
// the map and its file is deleted, while the earlier upload stays.
TEST_F(CacheRecords, AnInsertionWhoseSaveFailsTakesTheNewUploadOut) {
  auto map = map_of({cached("a", 99999, 1)});
  // A folder where the cache file should be: the save fails for root too.
  fs::remove(utils::CACHE_FONT_ITEMS_JSON.get());
  // Opening a folder for writing fails whatever the permissions are, so the test does not depend
  // on the user it runs as.
  fs::create_directory(utils::CACHE_FONT_ITEMS_JSON.get());
  auto error = context::insert_into_cache(map, cached("b", 99999, 2), 20, kGiB);
  EXPECT_EQ(error, "Is a directory (os error 21)");
  EXPECT_EQ(names(map), (std::set<std::string>{"a"}));
  EXPECT_FALSE(fs::exists(dir_ + "/b"));
  EXPECT_TRUE(fs::exists(dir_ + "/a"));
  EXPECT_NE(log().find("[save_fonts_cache] Failed to save cacheFontItem.json to local file: Is a directory "
                       "(os error 21)"),
            std::string::npos);

  fs::remove(utils::CACHE_FONT_ITEMS_JSON.get());
  // std::nullopt means that the insertion was saved. The same map is used again, so the earlier
  // failure must have left it in working order.
  EXPECT_EQ(context::insert_into_cache(map, cached("c", 99999, 3), 20, kGiB), std::nullopt);
  EXPECT_EQ(names(map), (std::set<std::string>{"a", "c"}));
  EXPECT_EQ(json::parse<FontsCacheMap>(read_file(utils::CACHE_FONT_ITEMS_JSON.get())), map);
}

// Each case inserts the same record twice, first with a save that fails and then with one that
// succeeds. Old uploads may be deleted only after the new list is on disk, or the saved list would
// name files that are gone.
TEST_F(CacheRecords, AFailedSaveKeepsTheReplacedAndEvictedUploads) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> before;  // file name, key
    std::uint64_t count_limit;
    std::set<std::string> gone_once_saved;
  };
  // The new record has the key "k". In the last case two records meet a limit of 2, so a is
  // evicted as the oldest, and b is replaced by key as well: the replaced record still counts
  // towards the limit.
  const std::vector<Case> cases = {
      {"same key", {{"a", "k"}, {"b", "other"}}, 20, {"a"}},
      {"evicted", {{"a", "x"}, {"b", "y"}}, 2, {"a"}},
      {"evicted and replaced", {{"a", "x"}, {"b", "k"}}, 2, {"a", "b"}},
  };
  for (const auto& c : cases) {
    std::vector<FontCache> records;
    // The index serves as the time, so with equal use the first record listed is the oldest.
    for (std::size_t i = 0; i < c.before.size(); ++i)
      records.push_back(cached(c.before[i].first, 99999, static_cast<std::int64_t>(i), 10, c.before[i].second));
    auto map = map_of(records);
    // A full copy is kept because equal names would not show a changed count, time or key.
    const auto before = map;
    // A folder where the cache file should be: the save fails for root too.
    fs::remove(utils::CACHE_FONT_ITEMS_JSON.get());
    fs::create_directory(utils::CACHE_FONT_ITEMS_JSON.get());
    EXPECT_EQ(context::insert_into_cache(map, cached("new", 99999, 9, 10, "k"), c.count_limit, kGiB),
              "Is a directory (os error 21)")
        << c.what;
    EXPECT_EQ(names(map), names(before)) << c.what;
    EXPECT_TRUE(map == before) << c.what << ": every record as it was";
    // Each file was written with its own name as content, so this finds a file that was emptied or
    // overwritten as well as one that was deleted.
    for (const auto& r : records) EXPECT_EQ(read_file(r.file_path), r.file_name) << c.what << ": " << r.file_name;
    EXPECT_FALSE(fs::exists(dir_ + "/new")) << c.what;

    // Once the save succeeds, the files go.
    fs::remove(utils::CACHE_FONT_ITEMS_JSON.get());
    // The failed attempt deleted the file "new", and cached() writes it again here before the
    // second insertion.
    EXPECT_EQ(context::insert_into_cache(map, cached("new", 99999, 9, 10, "k"), c.count_limit, kGiB), std::nullopt)
        << c.what;
    for (const auto& r : records)
      EXPECT_EQ(fs::exists(r.file_path), !c.gone_once_saved.contains(r.file_name)) << c.what << ": " << r.file_name;
    EXPECT_EQ(json::parse<FontsCacheMap>(read_file(utils::CACHE_FONT_ITEMS_JSON.get())), map) << c.what;
    for (const auto& r : records) fs::remove(r.file_path);
    fs::remove(dir_ + "/new");
  }
}

// Checks which texts the reader takes as records and which it refuses, with a part of the message
// expected for each refusal.
TEST_F(CacheRecords, StoredRecordsAreReadStrictly) {
  // The eight members stand without their outer braces, so a case can wrap them, add a member or
  // swap one value.
  const std::string full = R"("key":"k","fileType":"t","fileName":"n","size":1,"filePath":"/p","count":2,)"
                           R"("createTime":-3,"createDate":"d")";
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: read
  };
  // A record may be an object or an array of its eight values in field order. Unknown members are
  // skipped, but a missing, repeated or wrongly typed one refuses the whole text: -1 and 2.5 are
  // no u64, and "1" in quotes is no number.
  std::vector<Case> cases = {
      {"object", "{\"/p\":{" + full + "}}", ""},
      {"members in any order, unknown skipped",
       R"({"/p":{"note":{"a":[1]},"createDate":"d","createTime":-3,"count":2,"filePath":"/p","size":1,)"
       R"("fileName":"n","fileType":"t","key":"k"}})",
       ""},
      {"array of values", R"({"/p":["k","t","n",1,"/p",2,-3,"d"]})", ""},
      {"whitespace anywhere", "\n{ \"/p\" :\t{" + full + "} }\n", ""},
      {"missing member", R"({"/p":{"key":"k","fileType":"t","fileName":"n","size":1,"filePath":"/p","count":2,)"
                         R"("createTime":-3}})",
       "missing field `createDate`"},
      {"short array", R"({"/p":["k","t","n",1,"/p",2,-3]})", "invalid length 7, expected struct FontCache with 8 elements"},
      {"repeated member", "{\"/p\":{" + full + R"(,"count":3}})", "duplicate field `count`"},
      {"null", "{\"/p\":{" + std::string(full).replace(full.find("\"d\""), 3, "null") + "}}", "invalid type: null"},
      {"negative size", "{\"/p\":{" + std::string(full).replace(full.find("\"size\":1"), 8, "\"size\":-1") + "}}",
       "expected u64"},
      {"fractional count", "{\"/p\":{" + std::string(full).replace(full.find("\"count\":2"), 9, "\"count\":2.5") + "}}",
       "expected u64"},
      {"string for a number", "{\"/p\":{" + std::string(full).replace(full.find("\"size\":1"), 8, "\"size\":\"1\"") + "}}",
       "expected u64"},
      {"text after the object", "{\"/p\":{" + full + "}} {}", "trailing"},
      {"not an object", "[]", "expected a map"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto read = json::try_parse<FontsCacheMap>(c.text, &error);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.what << ": " << error;
      // Each accepted form must give this same record, so the order of members and the whitespace
      // leave no trace.
      const FontCache want{"k", "t", "n", 1, "/p", 2, -3, "d"};
      EXPECT_EQ(read->at(utils::PathKey("/p")), want) << c.what;
    } else {
      EXPECT_FALSE(read) << c.what;
      // The expected text is searched for inside the message, which may also say where the fault
      // lies.
      EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
  }
}

TEST_F(CacheRecords, WrittenRecordsReadBackAndTheEmptyMapIsBraces) {
  context::save_fonts_cache({});
  EXPECT_EQ(read_file(utils::CACHE_FONT_ITEMS_JSON.get()), "{}");
  auto map = map_of({cached("pos", 7, 1797483376618), cached("neg", 0, -1797483376618)});
  // The key mixes a quotation mark, a backslash, a control character and a character of three
  // UTF-8 bytes; the writer must escape what JSON requires for the text to read back equal.
  map.begin()->second.key = "quote\" back\\ ctl\x01 \xE5\xAD\x97";
  context::save_fonts_cache(map);
  const auto text = read_file(utils::CACHE_FONT_ITEMS_JSON.get());
  // The comma in the pattern shows that the number ends there, without a fraction or an exponent.
  EXPECT_NE(text.find("\"createTime\":-1797483376618,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"createTime\":1797483376618,"), std::string::npos) << text;
  EXPECT_EQ(json::parse<FontsCacheMap>(text), map);

  // A deleted cache folder is made again by the next save.
  fs::remove_all(dir_);
  // The uploads were deleted with the folder, yet the same text must come out: saving writes the
  // records as given and does not drop those whose files are missing.
  context::save_fonts_cache(map);
  EXPECT_EQ(read_file(utils::CACHE_FONT_ITEMS_JSON.get()), text);
}

// The kept copies of unreadable cache files beside the cache file.
std::vector<fs::path> damaged_copies(const std::string& dir) {
  // A folder is listed in no fixed order, so callers check that there is one copy before they use
  // kept[0].
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("cacheFontItems2.json.damaged-")) out.push_back(e.path());
  return out;
}

// Cuts the saved file at every length short of the whole and loads each piece. Records that end
// before the cut must be read, the damaged bytes must survive in a copy, and the log must tell
// both.
TEST_F(CacheRecords, AFileCutAnywhereIsKeptBesideAndTheRecordsBeforeTheCutAreRead) {
  std::vector<FontCache> records;
  // Keys with a quotation mark and a brace: a cut inside a text is no end of a member.
  for (const char* name : {"f0", "f1", "f2", "f3"})
    records.push_back(cached(name, 99999, name[1] - '0', 10, std::string("key \"}") + name));
  const auto map = map_of(records);
  context::save_fonts_cache(map);
  const std::string text = read_file(utils::CACHE_FONT_ITEMS_JSON.get());
  // Where each member's text ends in the file.
  std::vector<std::pair<std::size_t, std::string>> ends;
  // Each member is written again as the file has it, path, colon and record, and looked up in the
  // text. Its end offset tells from which cut on the record is complete.
  for (const auto& [path, r] : map) {
    std::string member;
    json::append_json_string(member, path.text());
    member += ':';
    context::serialize_font_cache(r, member);
    const auto at = text.find(member);
    ASSERT_NE(at, std::string::npos);
    ends.emplace_back(at + member.size(), r.file_name);
  }
  std::size_t logged = log().size();
  // The last cut leaves out just the closing brace: all four records are read, but the file still
  // does not count as whole.
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    const std::string damaged = text.substr(0, cut);
    write_file(utils::CACHE_FONT_ITEMS_JSON.get(), damaged);
    auto load = context::load_fonts_cache_file();
    std::set<std::string> expected;
    // A member that ends at offset 120 is expected for a cut of 120, which holds its last byte,
    // but not for a cut of 119.
    for (const auto& [end, name] : ends)
      if (end <= cut) expected.insert(name);
    EXPECT_FALSE(load.whole) << cut;
    EXPECT_EQ(names(load.records), expected) << cut;
    for (const auto& [path, r] : load.records) EXPECT_EQ(r, map.at(path)) << cut;
    auto kept = damaged_copies(dir_);
    ASSERT_EQ(kept.size(), 1u) << cut;
    EXPECT_EQ(read_file(kept[0]), damaged) << cut;
    // The damaged file leaves its place, so a later save cannot overwrite it.
    EXPECT_FALSE(fs::exists(utils::CACHE_FONT_ITEMS_JSON.get())) << cut;
    std::ifstream in(log_, std::ios::binary);
    // Reading starts where the previous round stopped, so each round judges its own lines and the
    // growing log is not read again for every cut.
    in.seekg(static_cast<std::streamoff>(logged));
    const std::string lines(std::istreambuf_iterator<char>(in), {});
    logged += lines.size();
    EXPECT_NE(lines.find("ERROR vellox_service_core::server::context::font_state: [initial_fonts_cache] Failed to "
                         "read " + utils::CACHE_FONT_ITEMS_JSON->string() + ": "),
              std::string::npos)
        << cut;
    EXPECT_NE(lines.find(fmt::format("; kept it as {}; {} records read from it; no uploaded file is removed while "
                                     "it is kept\n",
                                     kept[0].string(), expected.size())),
              std::string::npos)
        << cut;
    // Without this the next round would find two copies and its count would fail.
    fs::remove(kept[0]);
  }
}

// Loads one state of the cache file per case. It checks how much is read, whether the load counts
// as whole, and whether the file is moved aside or left where it is.
TEST_F(CacheRecords, OnlyAFileReadWholeAllowsTheSweepAndNoneIsOverwritten) {
  const auto a = cached("a", 99999, 1);
  const auto b = cached("b", 99999, 2);
  std::string good;
  {
    auto map = map_of({a, b});
    context::save_fonts_cache(map);
    good = read_file(utils::CACHE_FONT_ITEMS_JSON.get());
  }
  // Searches from the end, so the last occurrence changes and the record before it stays readable.
  // A text without the pattern comes back unchanged.
  auto replace = [&](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.rfind(from);
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  // The cases that spoil a record spoil the last one in the file.
  const std::string first = good.find("\"fileName\":\"a\"") < good.find("\"fileName\":\"b\"") ? "a" : "b";
  // The record of "a" once more at the end, under its path as given or written another way.
  auto a_again = [&](const std::string& path) {
    // Takes off the closing brace, adds a comma and the extra member, and closes the object again:
    // valid JSON whose one fault is the repeated path.
    std::string twice = good.substr(0, good.size() - 1) + ",";
    json::append_json_string(twice, path);
    twice += ':';
    context::serialize_font_cache(a, twice);
    return twice + "}";
  };
  const std::string volume = fs::path(dir_).parent_path().string() + "/volume";
  // What is put at the cache file's path before the load; link_nowhere is a symbolic link whose
  // target does not exist.
  enum class Place { none, file, folder, fifo, link_nowhere };
  struct Case {
    const char* what;
    Place place;
    std::string text;  // the file's, or the link target's folder: "" none
    bool whole;
    std::set<std::string> records;
    bool kept_beside;
    std::string why;  // in the ERROR line
  };
  // A missing file is a whole, empty cache, while a file of no bytes is damaged. If a path occurs
  // twice, neither of its records is loaded, since nothing tells which is right, and "//a" counts
  // as the same path as "/a".
  const std::vector<Case> cases = {
      {"no file records nothing", Place::none, "", true, {}, false, ""},
      {"read whole", Place::file, good, true, {"a", "b"}, false, ""},
      {"a record lacks a field", Place::file, replace(good, ",\"createDate\":\"2024-05-01 13:04:05\"", ""), false,
       {first}, true, "missing field `createDate`"},
      {"a record with a value of the wrong type", Place::file, replace(good, "\"count\":99999", "\"count\":\"x\""),
       false, {first}, true, "expected u64"},
      {"a byte garbled in the last record", Place::file, replace(good, "\"size\":10", "\"size\":1\x01"), false, {first},
       true, ""},
      {"a member given twice in a record", Place::file, replace(good, "\"count\":99999", "\"count\":1,\"count\":2"),
       false, {first}, true, "duplicate field `count`"},
      {"a path given twice", Place::file, a_again(a.file_path), false, {"b"}, true,
       "duplicate key `" + a.file_path + "`"},
      {"a path given twice, written another way", Place::file, a_again(dir_ + "//a"), false, {"b"}, true,
       "duplicate key `" + dir_ + "//a`"},
      {"not an object", Place::file, "[]", false, {}, true, "expected a map"},
      {"empty", Place::file, "", false, {}, true, "EOF"},
      {"a folder in its place", Place::folder, "", false, {}, false, "Is a directory (os error 21)"},
      // Never opened: reading it would wait for a writer.
      {"a FIFO in its place", Place::fifo, "", false, {}, false, "it is a FIFO, not a regular file"},
      // A volume that is not mounted, and one mounted without the file.
      {"a link into a folder that is gone", Place::link_nowhere, "", false, {}, false,
       "it links to " + volume + "/records.json, which cannot be reached: No such file or directory (os error 2)"},
      {"a link to a file that is gone", Place::link_nowhere, volume, false, {}, false,
       "it links to " + volume + "/records.json, which cannot be reached: No such file or directory (os error 2)"},
  };
  const std::string file = utils::CACHE_FONT_ITEMS_JSON->native();
  for (const auto& c : cases) {
    // remove_all takes away whatever the previous case left, be it a file, a folder, a FIFO or the
    // link itself, and does not complain when nothing is there.
    fs::remove_all(file);
    fs::remove_all(volume);
    const std::size_t logged = log().size();
    switch (c.place) {
      case Place::none: break;
      case Place::file: write_file(file, c.text); break;
      case Place::folder: fs::create_directory(file); break;
      case Place::fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0); break;
      case Place::link_nowhere:
        // For a link, the text names a folder to make: with it the target's folder exists but the
        // file does not, and without it the folder is missing too.
        if (!c.text.empty()) fs::create_directory(c.text);
        fs::create_symlink(volume + "/records.json", file);
        break;
    }
    auto load = context::load_fonts_cache_file();
    EXPECT_EQ(load.whole, c.whole) << c.what;
    EXPECT_EQ(names(load.records), c.records) << c.what;
    // What is not a readable regular file is neither moved nor replaced, unlike a damaged file,
    // which is renamed aside.
    const bool stays = c.place == Place::folder || c.place == Place::fifo || c.place == Place::link_nowhere;
    EXPECT_EQ(load.left_in_place, stays) << c.what;
    auto kept = damaged_copies(dir_);
    ASSERT_EQ(kept.size(), c.kept_beside ? 1u : 0u) << c.what;
    if (c.kept_beside) {
      EXPECT_EQ(read_file(kept[0]), c.text) << c.what;
    }
    // What stays is as it was: nothing was written through the link either.
    if (c.place == Place::folder) {
      EXPECT_TRUE(fs::is_directory(file)) << c.what;
    }
    if (c.place == Place::link_nowhere) {
      EXPECT_TRUE(fs::is_symlink(file)) << c.what;
      EXPECT_FALSE(fs::exists(volume + "/records.json")) << c.what;
    }
    if (c.text == good) {
      // The names listed in the file are reported apart from the records, as plain file names
      // without their folder.
      EXPECT_EQ(load.named, (std::unordered_set<std::string>{"a", "b"})) << c.what;
    }
    const std::string lines = log().substr(logged);
    if (c.whole) {
      EXPECT_EQ(lines.find("ERROR"), std::string::npos) << c.what << "\n" << lines;
    } else {
      const std::string head = "ERROR vellox_service_core::server::context::font_state: [initial_fonts_cache] Failed "
                               "to read " + file + ": ";
      const auto at = lines.find(head);
      ASSERT_NE(at, std::string::npos) << c.what << "\n" << lines;
      // The search starts at the head's position, so the reason must come after it and not from an
      // earlier line.
      EXPECT_NE(lines.find(c.why, at), std::string::npos) << c.what << "\n" << lines;
      // The two endings promise different things: a file left in place also stops new uploads from
      // being recorded, while one moved aside only stops the removal of uploaded files.
      const std::string tail = stays ? "; left as it is and not written over; 0 records read from it; no uploaded "
                                       "file is removed, and no upload is recorded until it can be read\n"
                                     : fmt::format("; kept it as {}; {} records read from it; no uploaded file is "
                                                   "removed while it is kept\n",
                                                   kept.empty() ? "" : kept[0].string(), c.records.size());
      EXPECT_NE(lines.find(tail, at), std::string::npos) << c.what << "\n" << lines;
    }
    for (const auto& k : kept) fs::remove(k);
  }
  fs::remove_all(volume);
}

// Covers a cache file whose records name another folder, as after a move of the data root. Such a
// record is matched to a file here by its last path component, and left out when the match is not
// clear.
TEST_F(CacheRecords, RecordsOfAnotherCacheFolderAreFoundHereByName) {
  const std::string old_root = "/Users/someone/Library/OldRoot/cacheFonts";
  const std::string older_root = "/Volumes/Backup/Root/cacheFonts";
  // Changes the path in the record alone; the file that cached() wrote stays in the cache folder
  // here, as it would after a move.
  auto elsewhere = [](FontCache r, const std::string& folder) {
    r.file_path = folder + "/" + r.file_name;
    return r;
  };
  struct Case {
    const char* what;
    // A function and not a list, because cached() writes files and each round wipes the folder
    // first; the files must be made after that.
    std::function<std::vector<FontCache>()> records;
    std::map<std::string, std::string> loaded;  // file name: key
    std::vector<std::string> errors;           // ERROR lines, after the target
    bool kept_beside;
  };
  const std::string here = dir_;
  const std::string kept_line = "[initial_fonts_cache] Kept {here}/cacheFontItems2.json as {kept} for the records not "
                                "loaded; no uploaded file is removed while it is kept\n";
  const std::vector<Case> cases = {
      {"moved alone, among records that find nothing",
       [&] {
         FontCache gone = elsewhere(cached("gone", 99999, 5), old_root);
         fs::remove(dir_ + "/gone");
         FontCache the_file = elsewhere(cached("x", 99999, 6), old_root);
         // This path ends in the name of the cache file itself, which exists here but is no
         // upload, so the record must not be matched to it.
         the_file.file_path = old_root + "/cacheFontItems2.json";
         FontCache climbs = cached("y", 99999, 8);
         // The last component is "..", which names a folder and not a file, so it finds nothing
         // here.
         climbs.file_path = old_root + "/here/..";
         return std::vector<FontCache>{
             cached("here", 99999, 1), elsewhere(cached("moved", 99999, 2, 10, "moved key"), old_root), gone,
             the_file, elsewhere(cached("cacheFontItems2.json.damaged-20240501T050405Z", 99999, 7), old_root),
             climbs};
       },
       {{"here", "here"}, {"moved", "moved key"}},
       {},
       false},
      {"two old folders, one file name",
       [&] {
         // Both records end in "clash" and just one such file exists here. Its bytes could belong
         // to either key, so neither is loaded and the cache file is copied.
         return std::vector<FontCache>{cached("here", 99999, 1),
                                       elsewhere(cached("clash", 99999, 3, 10, "first"), old_root),
                                       elsewhere(cached("clash", 99999, 4, 10, "second"), older_root)};
       },
       {{"here", "here"}},
       {"[initial_fonts_cache] Font caches {old}/clash and {older}/clash name the same file here, {here}/clash: none "
        "of them is loaded, as its bytes may be any one's\n",
        kept_line},
       true},
      {"filed here, and the same name from an old folder",
       [&] {
         // The first record names the file here by its full path and wins over the one that fits
         // by name alone.
         return std::vector<FontCache>{cached("clash", 99999, 3, 10, "exact"),
                                       elsewhere(cached("clash", 99999, 4, 10, "by name"), old_root)};
       },
       {{"clash", "exact"}},
       {"[initial_fonts_cache] Font cache {old}/clash not loaded: the file of its name here, {here}/clash, is that "
        "of the record filed under it\n",
        kept_line},
       true},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const std::size_t logged = log().size();
    const auto records = c.records();
    FontsCacheMap stored;
    for (const auto& r : records) stored.emplace(r.file_path, r);
    context::save_fonts_cache(stored);
    const std::string saved = read_file(utils::CACHE_FONT_ITEMS_JSON.get());
    // The first case puts a file with a damaged-copy name into the folder itself. Noting it now
    // keeps it from being counted as a copy made by the load.
    const auto planted = damaged_copies(dir_);

    auto load = context::load_fonts_cache_file();
    // The text was read to its end, so the load is whole even where some records were left out and
    // a copy was kept.
    EXPECT_TRUE(load.whole) << c.what;
    EXPECT_FALSE(load.left_in_place) << c.what;
    std::map<std::string, std::string> loaded;
    for (const auto& [path, r] : load.records) {
      // The map's key and the record's own path must both point here, or later lookups and
      // deletions would go to the old folder.
      EXPECT_EQ(path.text(), dir_ + "/" + r.file_name) << c.what;
      EXPECT_EQ(r.file_path, dir_ + "/" + r.file_name) << c.what;
      loaded.emplace(r.file_name, r.key);
    }
    EXPECT_EQ(loaded, c.loaded) << c.what;
    // The records not loaded are not lost: the file they are in is kept.
    std::vector<fs::path> kept;
    for (const auto& copy : damaged_copies(dir_))
      if (std::find(planted.begin(), planted.end(), copy) == planted.end()) kept.push_back(copy);
    ASSERT_EQ(kept.size(), c.kept_beside ? 1u : 0u) << c.what;
    if (c.kept_beside) {
      EXPECT_EQ(read_file(kept[0]), saved) << c.what;
    }
    const std::string lines = log().substr(logged);
    for (const auto& error : c.errors) {
      // fmt::runtime is needed because the pattern is chosen at run time and cannot be checked by
      // the compiler.
      const auto line = fmt::format(fmt::runtime(error), fmt::arg("old", old_root), fmt::arg("older", older_root),
                                    fmt::arg("here", here), fmt::arg("kept", kept.empty() ? "" : kept[0].string()));
      EXPECT_NE(lines.find("ERROR vellox_service_core::server::context::font_state: " + line), std::string::npos)
          << c.what << "\n" << line << "\n" << lines;
    }
    if (c.errors.empty()) {
      // Records that match nothing here are no error: the load logs the one found again and raises
      // no ERROR line for the rest.
      EXPECT_EQ(lines.find("ERROR"), std::string::npos) << c.what << "\n" << lines;
      EXPECT_NE(lines.find("[initial_fonts_cache] Font cache " + old_root + "/moved found as " + dir_ + "/moved\n"),
                std::string::npos)
          << lines;
    }
  }
}

}  // namespace
