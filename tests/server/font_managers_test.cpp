// The font managers' clients: body text by charset, the strict readers of
// their replies and files, DodivUzad's version, the selections, the
// WebSocket client and the HTTP client against stand-ins of both managers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "server/context/ziyou_ws_client.hpp"
#include "server/controller/ifonts_fonts.hpp"
#include "server/controller/ziyou_fonts.hpp"
#include "server/utils/charset.hpp"
#include "server/utils/http_client.hpp"
#include "server/utils/ziyou_data.hpp"
#include "tests/server/mac_tree.hpp"
#include "tests/support/manager_doubles.hpp"

namespace {

using namespace fontdock;
using fontdock::testing::hex;
using fontdock::testing::json_quote;

// Drives one coroutine to its end on an io_context of its own. ioc.run() returns once no work is
// left, so the future is ready by then and get() does not wait; an exception from the coroutine is
// thrown again here.
template <class T>
T run(boost::asio::awaitable<T> aw) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, std::move(aw), boost::asio::use_future);
  ioc.run();
  return fut.get();
}

// Writes each code unit as two bytes and adds no byte-order mark, so callers put FF FE or FE FF in
// front themselves. U+5B57 gives 57 5B in little-endian order and 5B 57 in big-endian order.
std::string utf16(std::u16string_view s, bool big_endian) {
  std::string out;
  for (char16_t c : s) {
    char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  }
  return out;
}

// ---- body text by charset ----

TEST(BodyText, DecodesByByteOrderMarkThenLabelThenUtf8) {
  const std::string gbk_fonts = "\xD7\xD6\xCC\xE5";  // 字体 in GBK
  // A byte-order mark wins over the label and is removed, and UTF-8 is the fallback when neither
  // helps. In the latin1 case E9 gives é, 80 gives the euro sign and 81, which has no character in
  // windows-1252, gives U+0081. In the odd-byte case 61 00 reads as "a" and the lone 62 becomes
  // U+FFFD.
  struct Case {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    std::string text;
  } cases[] = {
      {"no header", std::nullopt, "caf\xC3\xA9", "caf\xC3\xA9"},
      {"utf-8 mark dropped", "text/plain; charset=gbk", "\xEF\xBB\xBF" "ab", "ab"},
      {"utf-16le mark beats label", "application/json; charset=utf-8", "\xFF\xFE" + utf16(u"[\u5b57]", false),
       "[\xE5\xAD\x97]"},
      {"utf-16be mark", std::nullopt, "\xFE\xFF" + utf16(u"ok", true), "ok"},
      {"gbk label", "application/json; charset=gbk", gbk_fonts, "\xE5\xAD\x97\xE4\xBD\x93"},
      {"label case, blanks and quotes", "application/json;Charset=\" GB2312 \"", gbk_fonts,
       "\xE5\xAD\x97\xE4\xBD\x93"},
      {"gb18030 label", "text/json; charset=gb18030", gbk_fonts, "\xE5\xAD\x97\xE4\xBD\x93"},
      {"utf-16 label means little-endian", "text/plain; charset=utf-16", utf16(u"hi", false), "hi"},
      {"utf-16be label", "text/plain; charset=UTF-16BE", utf16(u"hi", true), "hi"},
      {"latin1 label is windows-1252", "text/plain; charset=latin1", "\xE9\x80\x81", "\xC3\xA9\xE2\x82\xAC\xC2\x81"},
      {"shift_jis label", "text/plain; charset=sjis", "\x83\x65\x83\x58\x83\x67", "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"},
      {"replacement label", "text/plain; charset=iso-2022-kr", "abc", "\xEF\xBF\xBD"},
      {"unknown label gives utf-8", "text/plain; charset=klingon", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"no media type gives utf-8", "charset=gbk", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad bytes become U+FFFD", std::nullopt, "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"odd utf-16 byte", "text/plain; charset=utf-16le", std::string("a\0b", 3), "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // An absent header stays nullopt instead of becoming an empty string. The view points into c,
    // which outlives the call.
    std::optional<std::string_view> type;
    if (c.content_type) type = *c.content_type;
    EXPECT_EQ(utils::decode_body_text(c.body, type), c.text) << c.name;
  }
}

// The gb18030 decoder of the Encoding Standard, which every GBK label names;
// each text here is what a browser's TextDecoder("gbk") gives.
TEST(BodyText, GbkLabelsDecodeAsBrowsersDo) {
  // What matters in the failing sequences is how many bytes one U+FFFD uses up, since the rest is
  // read again. For 81 30 81 41 the first 81 gives U+FFFD, 30 then reads as "0", and 81 41 forms a
  // valid pair, U+4E04.
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"\x80", "\xE2\x82\xAC"},                      // U+20AC, a single byte
      {"\xA3\xA0", "\xE3\x80\x80"},                  // U+3000
      {"\xA8\xBC", "\xE1\xB8\xBF"},                  // U+1E3F
      {"\x81\x35\xF4\x37", "\xEE\x9F\x87"},          // U+E7C7
      {"\xA6\xD9", "\xEF\xB8\x90"},                  // U+FE10
      {"\xFE\x59", "\xE9\xBE\xB4"},                  // U+9FB4
      {"\x84\x31\xA4\x39", "\xEF\xBF\xBF"},          // the last four-byte code of the BMP
      {"\x90\x30\x81\x30", "\xF0\x90\x80\x80"},      // U+10000
      {"\x84\x31\xA5\x30", fffd},                    // between the BMP and U+10000
      {"\xFF", fffd},
      {"a\x81", "a" + fffd},                          // cut off by the end
      {"\x81\xFF", fffd},                             // a bad second byte goes with the first
      {"\x81\x7F", fffd + "\x7F"},                    // unless it is ASCII
      {"\x81\x30\x41", fffd + "0A"},                  // a bad third byte costs only the first
      {"\x81\x30\x81\x41", fffd + "0\xE4\xB8\x84"},   // as does a bad fourth
  };
  // All four labels go through the same table, so each must give identical text. A failure prints
  // the body in hex because most of these bytes are not printable.
  for (const char* label : {"gbk", "GB2312", "x-gbk", "gb18030"})
    for (const auto& [body, text] : cases)
      EXPECT_EQ(utils::decode_body_text(body, "text/plain; charset=" + std::string(label)), text)
          << label << " " << hex(body);
}

// ---- strict readers ----

template <class T>
std::string read_error(std::string_view text) {
  // Returns the reader's message for a text that must be refused. The check is an EXPECT because
  // ASSERT macros cannot be used in a function that returns a value; if the text parses after all,
  // the test is marked as failed and the caller still gets a string to search.
  std::string err;
  EXPECT_FALSE(json::try_parse<T>(text, &err).has_value()) << text;
  return err;
}

TEST(ManagerRecords, ReadMandateListsAndRefuseEveryDeviation) {
  // A record may be an object or an array of its fields in order, so ["/b.otf"] reads as a path.
  // Unknown keys such as "code" and "id" are skipped, and a blank after the closing brace is
  // accepted.
  auto list = json::parse<utils::MandateList>(R"({"code":0,"data":[{"path":"/a.ttf","id":3},["/b.otf"]]} )");
  ASSERT_EQ(list.data.size(), 2u);
  EXPECT_EQ(list.data[0].path, "/a.ttf");
  EXPECT_EQ(list.data[1].path, "/b.otf");
  EXPECT_TRUE(json::parse<utils::MandateList>(R"({"data":[]})").data.empty());

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"data":null})", "invalid type: null, expected a sequence"},
      {R"({})", "missing field `data`"},
      {R"({"data":[{"path":"/a"},{"file":"/b"}]})", "missing field `path`"},
      {R"({"data":[{"path":1}]})", "expected a string"},
      {R"({"data":[{"path":"/a","path":"/b"}]})", "duplicate field `path`"},
      {R"({"data":[],"data":[]})", "duplicate field `data`"},
      {R"({"data":[]} x)", "line 1"},
      {R"({"data":[{"path":"/a"}]})"
       "\n[]",
       "line 2"},
  };
  for (const auto& c : cases) EXPECT_NE(read_error<utils::MandateList>(c.text).find(c.error), std::string::npos)
      << c.text << " -> " << read_error<utils::MandateList>(c.text);
}

TEST(ManagerRecords, ActivatedRepliesAreArraysOfPathObjects) {
  auto items = json::parse<std::vector<utils::MandateItem>>(R"([{"path":"/x"},{"path":"/x"}])");
  // The reader keeps repeated paths; it does not remove duplicates.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(json::parse<std::vector<utils::MandateItem>>("[]").empty());
  EXPECT_NE(read_error<std::vector<utils::MandateItem>>(R"({"path":"/x"})").find("expected a sequence"),
            std::string::npos);
  EXPECT_NE(read_error<std::vector<utils::MandateItem>>(R"([{"filePath":"/x"}])").find("missing field `path`"),
            std::string::npos);
  // A byte-order mark is not JSON white space and fails at the very start. Text has to reach this
  // parser with the mark already removed, as decode_body_text does.
  EXPECT_NE(read_error<std::vector<utils::MandateItem>>("\xEF\xBB\xBF[]").find("line 1"), std::string::npos);
}

TEST(ManagerRecords, LocalDataIdsAreUnsigned32BitIntegers) {
  // 4294967295 is 2^32 - 1, the largest id that fits; one more is refused in the cases below
  // instead of wrapping to 0. The entry [7] is the array form of a record with the single field
  // id.
  auto data = json::parse<utils::ZiyouLocalData>(R"({"optFont":[{"id":0,"name":"x"},{"id":4294967295},[7]],"v":1})");
  ASSERT_EQ(data.opt_font.size(), 3u);
  EXPECT_EQ(data.opt_font[1].id, 4294967295u);
  EXPECT_EQ(data.opt_font[2].id, 7u);
  // 1e2 equals 100 but is refused because it is written as a floating-point number. [[1,2]] has
  // one element too many for a record of one field. In the last case the outer array is itself
  // read as the record, so 1 stands in the place of optFont and is no sequence.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"optFont":null})", "invalid type: null"},
      {R"({})", "missing field `optFont`"},
      {R"({"optFont":[{"id":"7"}]})", "invalid type: string \"7\", expected u32"},
      {R"({"optFont":[{"id":-1}]})", "invalid value: integer `-1`, expected u32"},
      {R"({"optFont":[{"id":4294967296}]})", "invalid value: integer `4294967296`"},
      {R"({"optFont":[{"id":1.5}]})", "invalid type: floating point"},
      {R"({"optFont":[{"id":1e2}]})", "invalid type: floating point"},
      {R"({"optFont":[{"id":1,"id":2}]})", "duplicate field `id`"},
      {R"({"optFont":[{}]})", "missing field `id`"},
      {R"({"optFont":[[1,2]]})", "line 1"},
      {R"({"optFont":["x"]})", "expected struct FontInfoRes"},
      {R"([1])", "expected a sequence"},
  };
  for (const auto& c : cases)
    EXPECT_NE(read_error<utils::ZiyouLocalData>(c.text).find(c.error), std::string::npos)
        << c.text << " -> " << read_error<utils::ZiyouLocalData>(c.text);
  EXPECT_NE(read_error<utils::ZiyouConfig>(R"({"version":410})").find("expected a string"), std::string::npos);
  EXPECT_EQ(json::parse<utils::ZiyouConfig>(R"(["4.1.0"])").version, "4.1.0");
}

TEST(ManagerRecords, WebSocketRepliesAcceptFilePathButNotBothKeys) {
  // "path" and "filePath" are two names for the same field, so either may appear, and both
  // together count as a duplicate of path. The unknown key "extra" is skipped together with its
  // nested value.
  auto r = json::parse<context::WsResponse>(
      R"({"action":"activated","fonts":[{"path":"/a"},{"filePath":"/b"},["/c"]],"extra":{"x":[1]}})");
  EXPECT_EQ(r.action, "activated");
  EXPECT_FALSE(r.error.has_value());
  ASSERT_TRUE(r.fonts.has_value());
  ASSERT_EQ(r.fonts->size(), 3u);
  EXPECT_EQ((*r.fonts)[1].path, "/b");
  EXPECT_EQ((*r.fonts)[2].path, "/c");
  // An explicit null reads like an absent key: the optional stays empty and no error is raised.
  auto n = json::parse<context::WsResponse>(R"({"action":"auth","error":null,"fonts":null})");
  EXPECT_FALSE(n.error.has_value());
  EXPECT_FALSE(n.fonts.has_value());
  EXPECT_NE(read_error<context::WsResponse>(R"({"action":"x","fonts":[{"path":"/a","filePath":"/b"}]})")
                .find("duplicate field `path`"),
            std::string::npos);
  EXPECT_NE(read_error<context::WsResponse>(R"({"fonts":[]})").find("missing field `action`"), std::string::npos);
  EXPECT_NE(read_error<context::WsResponse>(R"({"action":"auth","error":5})").find("expected a string"),
            std::string::npos);
  EXPECT_NE(read_error<context::WsResponse>(R"({"action":"auth","fonts":["/a"]})").find("struct WsFontItem"),
            std::string::npos);
}

// ---- versions ----

TEST(SemVer, ParsesAndOrdersBySemanticVersioning) {
  // All three numbers are required, none may have a leading zero, and blanks are not trimmed.
  // "4.1.0-01" fails because the leading-zero rule also holds for numeric pre-release parts;
  // "4.1.0-", "4.1.0+" and "a..b" fail for their empty parts.
  for (const char* bad : {"4.1", "4", "v4.1.0", "4.01.0", " 4.1.0", "4.1.0-", "4.1.0-01", "4.1.0+", "4.1.0-a..b", ""})
    EXPECT_FALSE(utils::SemVer::parse(bad).has_value()) << bad;
  auto v = utils::SemVer::parse("4.1.0-beta.1+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->to_string(), "4.1.0-beta.1+build.7");
  // Comparing neighbours is enough to fix the whole order. beta.2 comes before beta.11 because
  // numeric parts compare as numbers, alpha.1 before alpha.beta because numbers rank below words,
  // and every pre-release of 4.1.0 before 4.1.0 itself.
  const char* ascending[] = {"4.0.7", "4.0.9", "4.1.0-alpha", "4.1.0-alpha.1", "4.1.0-alpha.beta", "4.1.0-beta.2",
                             "4.1.0-beta.11", "4.1.0-rc.1", "4.1.0", "4.1.1", "4.10.0", "5.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_LT(*utils::SemVer::parse(ascending[i]), *utils::SemVer::parse(ascending[i + 1])) << ascending[i];
  // Build metadata takes no part in comparison, although to_string() above keeps it.
  EXPECT_EQ(*utils::SemVer::parse("4.1.0+a"), *utils::SemVer::parse("4.1.0"));
}

TEST(DodivUzadData, VersionPicksWhereLocalDataLies) {
  test::MacTree mac;
  std::string data_dir = mac.home() + "/Library/Application Support/dodivuzad";
  // From 4.1.0 on the local data lies in the data directory, before that directly in the home
  // directory. 4.1.0-beta.1 sorts below 4.1.0 and therefore still uses home. A config that is
  // absent, malformed, lacks the version or holds an invalid one counts as 4.0.7, which also leads
  // to home.
  struct Case {
    std::optional<std::string> config;
    std::string version;
    bool in_data_dir;
  } cases[] = {
      {std::nullopt, "4.0.7", false},
      {R"({"version":"4.1.0"})", "4.1.0", true},
      {R"({"version":"5.0.0","x":1})", "5.0.0", true},
      {R"({"version":"4.0.9"})", "4.0.9", false},
      {R"({"version":"4.1.0-beta.1"})", "4.1.0-beta.1", false},
      {R"({"version":"4.1"})", "4.0.7", false},
      {R"({"version":410})", "4.0.7", false},
      {R"({})", "4.0.7", false},
      {"\xEF\xBB\xBF{\"version\":\"4.1.0\"}", "4.0.7", false},
  };
  for (const auto& c : cases) {
    // Clears what the case before wrote, so a case without a config really has none.
    std::filesystem::remove_all(data_dir);
    if (c.config) {
      std::filesystem::create_directories(data_dir);
      // The temporary stream is flushed and closed at the end of this statement, so the text is on
      // disk before the version is read.
      std::ofstream(data_dir + "/config.json") << *c.config;
    }
    EXPECT_EQ(utils::get_version_from_config().to_string(), c.version) << c.config.value_or("no file");
    EXPECT_EQ(utils::get_ziyou_local_data_path(),
              (c.in_data_dir ? data_dir : mac.home()) + "/localData.json");
  }
}

TEST(DodivUzadData, ReadsLocalDataOrSaysWhyNot) {
  auto dir = test::make_temp_dir("localdata");
  auto write = [&](const std::string& name, const std::string& text) {
    // Binary mode writes the bytes unchanged, and the temporary stream closes here, before the
    // path is handed to the reader.
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  auto ok = utils::read_ziyou_local_data(write("ok.json", R"({"optFont":[{"id":12},{"id":7}]})"));
  ASSERT_TRUE(std::holds_alternative<utils::ZiyouLocalData>(ok));
  EXPECT_EQ(std::get<utils::ZiyouLocalData>(ok).opt_font.size(), 2u);
  // Gives the error text, or "read" if the file was accepted after all. None of the fragments
  // searched for below occurs in "read", so an unexpected success fails the check instead of
  // throwing from std::get.
  auto error_of = [](const std::variant<utils::ZiyouLocalData, std::string>& r) {
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("read");
  };
  // Error 2 is ENOENT. An empty path must report the same as a file that does not exist.
  EXPECT_NE(error_of(utils::read_ziyou_local_data((dir / "missing.json").string())).find("os error 2"),
            std::string::npos);
  EXPECT_NE(error_of(utils::read_ziyou_local_data("")).find("os error 2"), std::string::npos);
  // E9 followed by a quote is not valid UTF-8. The file reader refuses such text, whereas
  // decode_body_text replaces the bad byte with U+FFFD and carries on.
  EXPECT_NE(error_of(utils::read_ziyou_local_data(write("latin.json", "{\"optFont\":[],\"n\":\"\xE9\"}"))).find("UTF-8"),
            std::string::npos);
  EXPECT_NE(error_of(utils::read_ziyou_local_data(write("null.json", R"({"optFont":null})"))).find("invalid type"),
            std::string::npos);
  std::filesystem::remove_all(dir);
}

// ---- selections ----

utils::FontInfo entry(std::string path, std::string tag) {
  // The list of faces stays empty, since the selections under test are decided by path and tag.
  utils::FontInfo info;
  info.font_path = std::move(path);
  info.tag = std::move(tag);
  return info;
}

TEST(Selections, PathsMatchWholeTextsButForAsciiCase) {
  // Only ASCII letters compare without case: /users/A matches /Users/a, but Ä and ä stay
  // different. Paths are not normalized, so a doubled or trailing slash prevents a match. The tag
  // does not matter here, as the entry tagged "user" shows.
  std::vector<std::string> activated = {"/Users/a/VaruZaru/ÄBC.otf", "/Users/a/dodivuzad/x.ttf"};
  EXPECT_TRUE(controller::select_activated_fonts(entry("/users/A/varuzaru/Äbc.otf", "ziyou"), activated));
  EXPECT_TRUE(controller::select_activated_fonts(entry("/Users/a/dodivuzad/x.ttf", "user"), activated));
  EXPECT_FALSE(controller::select_activated_fonts(entry("/Users/a/VaruZaru/äBC.otf", "ziyou"), activated));
  EXPECT_FALSE(controller::select_activated_fonts(entry("/Users/a//dodivuzad/x.ttf", "ziyou"), activated));
  EXPECT_FALSE(controller::select_activated_fonts(entry("/Users/a/dodivuzad/x.ttf/", "ziyou"), activated));

  // This selection does look at the tag, and with case: "Ifonts" is not "ifonts". The path still
  // compares without ASCII case, and a repeated item in the list changes nothing.
  std::vector<utils::MandateItem> mandate = {{"/Lib/IFONTS/a.ttf"}, {"/Lib/IFONTS/a.ttf"}};
  EXPECT_TRUE(controller::select_ifonts_fonts(entry("/lib/ifonts/A.TTF", "ifonts"), mandate));
  EXPECT_FALSE(controller::select_ifonts_fonts(entry("/lib/ifonts/A.TTF", "user"), mandate));
  EXPECT_FALSE(controller::select_ifonts_fonts(entry("/lib/ifonts/A.TTF", "Ifonts"), mandate));
  EXPECT_FALSE(controller::select_ifonts_fonts(entry("/lib/ifonts/a.ttf/", "ifonts"), mandate));
}

TEST(Selections, IdsAreSubstringsOfDodivUzadPaths) {
  // An id is looked for as decimal digits anywhere in the path, folders included: 12 is found
  // inside 2012, and 0 in a0.otf. /f/123.otf contains 12 as well and fails only because of its
  // tag. An empty list of ids selects nothing.
  std::vector<utils::FontInfoRes> ids = {{12}, {0}};
  EXPECT_TRUE(controller::select_ziyou_fonts_by_ids(entry("/f/2012/a.otf", "ziyou"), ids));
  EXPECT_TRUE(controller::select_ziyou_fonts_by_ids(entry("/f/a0.otf", "ziyou"), ids));
  EXPECT_FALSE(controller::select_ziyou_fonts_by_ids(entry("/f/123.otf", "user"), ids));
  EXPECT_FALSE(controller::select_ziyou_fonts_by_ids(entry("/f/a.otf", "ziyou"), ids));
  EXPECT_FALSE(controller::select_ziyou_fonts_by_ids(entry("/f/12.otf", "ziyou"), {}));
}

TEST(Selections, DedupKeepsTheFirstOfEachPostScriptName) {
  // Each path holds the record's index, so the result shows which ones survived. Names compare
  // with case, so "A" and "a" both stay while the second "A" at index 2 goes. An empty name is
  // treated like any other: index 3 stays, index 4 goes.
  std::vector<utils::FontDetailsResponse> records(5);
  const char* names[] = {"A", "a", "A", "", ""};
  for (int i = 0; i < 5; ++i) {
    records[i].postscript_name = names[i];
    records[i].path = std::to_string(i);
  }
  auto kept = controller::dedup_by_postscript_name(records);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].path, "0");
  EXPECT_EQ(kept[1].path, "1");
  EXPECT_EQ(kept[2].path, "3");
}

// ---- WebSocket client against the DodivUzad stand-in ----

class WsClient : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::make_temp_dir("ws"); }
  void TearDown() override {
    // The doubles were created on dir_, so they go before the directory is removed.
    doubles_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Frames are JSON texts of the double's frame objects.
  context::ZiyouWsClient::Result ask(const std::string& ws_config) {
    // Fresh doubles for each call make the event counts start at zero, which lets a loop over
    // cases expect exact numbers. The new object is built before the assignment destroys the old
    // one, so both exist for a moment.
    doubles_ = std::make_unique<fontdock::testing::ManagerDoubles>(dir_);
    // The port is known only once it has been picked, so the configuration is built in a callback.
    // ws_config holds bare key and value pairs without outer braces, because the port is put in
    // front of them. The port also stays in limits_ for later calls, and 0 means that the double
    // did not start.
    limits_.port = doubles_->start_on_free_port(
        [&](std::uint16_t port) { return R"({"ws":{"port":)" + std::to_string(port) + "," + ws_config + "}}"; });
    EXPECT_NE(limits_.port, 0);
    context::ZiyouWsClient client;
    // The client is a local, which is enough because run() returns only after the coroutine has
    // ended.
    return run(client.get_activated_fonts(limits_));
  }

  // The reply is JSON inside JSON, so it has to be quoted as a string: {"action":"auth"} becomes
  // {"text":"{\"action\":\"auth\"}"}.
  static std::string text(const std::string& json) { return R"({"text":)" + json_quote(json) + "}"; }

  std::filesystem::path dir_;
  std::unique_ptr<fontdock::testing::ManagerDoubles> doubles_;
  // Short limits keep the failing cases quick. A peer that never answers uses up all three
  // attempts at 700 ms each, a little over two seconds per case.
  context::ZiyouWsLimits limits_{.connect = std::chrono::milliseconds(700),
                                 .frame_read = std::chrono::milliseconds(700),
                                 .pause_step = std::chrono::milliseconds(20)};
};

// A null error counts as no error, so after this reply the client goes on to ask for the activated
// fonts.
const std::string kAuthOk = R"({"action":"auth","error":null})";

TEST_F(WsClient, ReturnsTheFilteredPathsOfTheActivatedReply) {
  // An activated message that comes too early, an unknown action, a ping and a binary frame
  // precede the real auth reply, and the client must pass over all of them. Of the four fonts only
  // /Library/Fonts/b.ttf is filtered out; the order is kept, and the repeated path stays twice.
  auto result = ask(R"("auth":[)" + text(R"({"action":"activated","fonts":[]})") + "," + text(R"({"action":"other"})") +
                    R"(,{"ping":true},{"binary":true},)" + text(R"({"action":"auth"})") + R"(],"activated":[{"ping":true},)" +
                    text(R"({"action":"activated","fonts":[{"path":"/U/VaruZaru/a.otf"},{"path":"/Library/Fonts/b.ttf"},)"
                         R"({"filePath":"/x/DoDivUzad/c.ttf"},{"path":"/U/VaruZaru/a.otf"}]})") +
                    "]");
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(result)) << std::get<std::string>(result);
  EXPECT_EQ(std::get<std::vector<std::string>>(result),
            (std::vector<std::string>{"/U/VaruZaru/a.otf", "/x/DoDivUzad/c.ttf", "/U/VaruZaru/a.otf"}));
  // One connection; the exact messages, masked; a close frame without a code.
  EXPECT_EQ(doubles_->count("ws_connect"), 1u);
  auto log = doubles_->log();
  // The log is joined into one text, so the searches below find an entry on whichever line it
  // stands. They do not check the order of the messages.
  std::string all;
  for (const auto& l : log) all += l + "\n";
  EXPECT_NE(all.find(R"("text": "{\"action\":\"auth\",\"role\":\"third party\"}", "masked": true)"), std::string::npos)
      << all;
  EXPECT_NE(all.find(R"("text": "{\"action\":\"activated\"}")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("request_line": "GET /fonts HTTP/1.1")"), std::string::npos) << all;
  EXPECT_EQ(all.find("user-agent"), std::string::npos) << all;
  EXPECT_EQ(all.find("sec-websocket-protocol"), std::string::npos) << all;
}

TEST_F(WsClient, ReplyShapesAndTheirOutcomes) {
  // Missing and null fonts both mean zero paths, not an error. An empty error text passes in the
  // auth reply but fails the activated reply, with nothing after the colon. Every kind of failure
  // is retried, even a clear refusal such as "bad role", so the failing cases count three
  // connections and the others one.
  struct Case {
    std::string auth, activated;
    std::string outcome;  // "paths:N" or an error text
  } cases[] = {
      {text(R"({"action":"auth"})"), text(R"({"action":"activated"})"), "paths:0"},
      {text(R"({"action":"auth","error":""})"), text(R"({"action":"activated","fonts":null})"), "paths:0"},
      {text(R"({"action":"auth","error":"bad role"})"), "", "Authentication failed: bad role"},
      {text(kAuthOk), text(R"({"action":"activated","error":""})"), "Get activated fonts failed: "},
      {text(kAuthOk), text(R"({"action":"activated","error":"busy","fonts":[]})"), "Get activated fonts failed: busy"},
      {text("not json"), "", "line 1"},
      {text(kAuthOk), text(R"({"action":"activated","fonts":[{"name":"x"}]})"), "missing field `path`"},
      {R"({"close":true})", "", "WebSocket stream ended unexpectedly"},
      {R"({"hang":true})", "", "deadline has elapsed"},
      {text(kAuthOk), R"({"binary":true},{"hang":true})", "deadline has elapsed"},
  };
  for (const auto& c : cases) {
    auto result = ask(R"("auth":[)" + c.auth + R"(],"activated":[)" + c.activated + "]");
    if (c.outcome.starts_with("paths:")) {
      ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(result)) << std::get<std::string>(result);
      // "paths:" is six characters long, so substr(6) leaves the expected number: "paths:0" gives
      // 0.
      EXPECT_EQ(std::get<std::vector<std::string>>(result).size(), std::stoul(c.outcome.substr(6)));
      EXPECT_EQ(doubles_->count("ws_connect"), 1u);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.outcome;
      EXPECT_NE(std::get<std::string>(result).find(c.outcome), std::string::npos)
          << std::get<std::string>(result) << " vs " << c.outcome;
      EXPECT_EQ(doubles_->count("ws_connect"), 3u) << c.outcome;
    }
  }
}

TEST_F(WsClient, PeersThatAcceptAndNeverAnswerRunIntoTheConnectLimit) {
  for (const char* mode : {"silent_accept", "silent_handshake"}) {
    auto result = ask(std::string(R"("mode":")") + mode + "\"");
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    // Only the peer that stays silent after accepting has its error text pinned; for the silent
    // handshake any error will do.
    if (std::string(mode) == "silent_accept") {
      EXPECT_EQ(std::get<std::string>(result), "deadline has elapsed");
    }
    // Three connections show that the TCP connect got through each time and that the wait for an
    // answer was what ran out.
    EXPECT_EQ(doubles_->count("ws_connect"), 3u);
  }
}

TEST_F(WsClient, NobodyListeningFailsEveryAttemptWithTheSocketError) {
  // No double is started here, so nothing listens on this port. doubles_ stays null, which the
  // reset() in TearDown accepts.
  limits_.port = fontdock::testing::free_port();
  context::ZiyouWsClient client;
  auto result = run(client.get_activated_fonts(limits_));
  ASSERT_TRUE(std::holds_alternative<std::string>(result));
  EXPECT_EQ(std::get<std::string>(result), "Connection refused");
}

TEST_F(WsClient, RepliesOverTheSizeLimitFailTheAttempt) {
  // The limit is inclusive: a reply of 1000 bytes passes and 1001 fails. Changing the member
  // affects this test alone, since gtest builds a new fixture object for each test.
  limits_.max_reply = 1000;
  struct Case {
    std::size_t auth_size;
    bool passes;
  } cases[] = {{1000, true}, {1001, false}};
  for (const auto& c : cases) {
    auto result = ask(R"("auth":[{"sized":)" + std::to_string(c.auth_size) + R"(,"action":"auth"}],"activated":[)" +
                      text(R"({"action":"activated","fonts":[{"path":"/U/VaruZaru/a.otf"}]})") + "]");
    if (c.passes) {
      ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(result)) << std::get<std::string>(result);
      EXPECT_EQ(doubles_->count("ws_connect"), 1u);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_EQ(std::get<std::string>(result), "reply larger than 1000 bytes");
      EXPECT_EQ(doubles_->count("ws_connect"), 3u);
      EXPECT_EQ(doubles_->count("ws_message"), 3u);  // no activated request after an oversized auth reply
    }
  }
}

// A reply that lands as the frame limit passes races the watchdog: whichever
// wins, the call ends with the reply or a time-out, never with a socket the
// stale watchdog closed under a later read (or a write into freed memory,
// which the sanitizer build sees).
TEST_F(WsClient, RepliesAtTheFrameLimitEndInTheReplyOrATimeOut) {
  // The limit equals the delay of the double's reply below, and the jitter varies the arrival, so
  // over many calls either side can come first.
  limits_.frame_read = std::chrono::milliseconds(15);
  limits_.pause_step = std::chrono::milliseconds(1);
  // The result of this call is not used. It starts the double and leaves its port in limits_ for
  // the loop.
  ask(R"("auth":[{"delay_ms":15,"jitter_ms":1.5},)" + text(kAuthOk) + R"(],"activated":[)" +
      text(R"({"action":"activated","fonts":[{"path":"/U/VaruZaru/a.otf"}]})") + "]");
  std::map<std::string, int> outcomes;
  context::ZiyouWsClient client;
  boost::asio::io_context ioc;
  // The coroutine reaches its captures through this lambda object, so the lambda, the client and
  // the map must outlive it. They do, because the threads are joined before the scope ends.
  auto calls = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 150; ++i) {
      auto result = co_await client.get_activated_fonts(limits_);
      auto* paths = std::get_if<std::vector<std::string>>(&result);
      // The map needs no lock: the calls run one after another within a single coroutine, and the
      // test reads the map only after the threads are joined.
      ++outcomes[paths ? "paths:" + std::to_string(paths->size()) : std::get<std::string>(result)];
    }
  };
  // Several threads, so the watchdog and the read can complete at once.
  boost::asio::co_spawn(ioc, calls(), boost::asio::detached);
  // The threads start after the coroutine has been spawned, because run() returns at once on a
  // context without work.
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([&] { ioc.run(); });
  for (auto& t : threads) t.join();
  // The whole tally is built first, so one unexpected outcome is reported together with the counts
  // of all the others.
  std::string seen;
  for (const auto& [outcome, n] : outcomes) seen += outcome + " x" + std::to_string(n) + "; ";
  for (const auto& [outcome, n] : outcomes)
    EXPECT_TRUE(outcome == "paths:1" || outcome == "deadline has elapsed") << seen;
}

// ---- HTTP client ----

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // One set of doubles serves the whole test here. A test starts it itself, and some start it
    // again with another configuration, so log entries need not belong to the last start alone.
    dir_ = test::make_temp_dir("http");
    doubles_ = std::make_unique<fontdock::testing::ManagerDoubles>(dir_);
  }
  void TearDown() override {
    doubles_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Index 0 holds the body and index 1 the error. Both alternatives are the same type, so
  // std::holds_alternative and std::get by type would not compile, and the tests go by index()
  // instead.
  std::variant<std::string, std::string> fetch(const std::string& url) {
    return run(utils::fetch_text(url, {std::chrono::milliseconds(500), std::chrono::milliseconds(800)}));
  }
  std::filesystem::path dir_;
  std::unique_ptr<fontdock::testing::ManagerDoubles> doubles_;
};

TEST_F(HttpClient, TakesAnyCertificateOfALoopbackPeerAndNoProxy) {
  auto [cert, key] = doubles_->make_certificate();
  // Three things are checked with one reply: the UTF-16 mark must win over the gbk label, status
  // 500 must not turn the body into an error, and the certificate made above must be accepted. The
  // body travels as hex because its raw bytes could not stand in the JSON configuration.
  std::string body = "\xFF\xFE" + utf16(u"[{\"path\":\"/\u5b57.otf\"}]", false);
  auto port = doubles_->start_on_free_port([&](std::uint16_t p) {
    return R"({"https":{"port":)" + std::to_string(p) + R"(,"cert":")" + cert + R"(","key":")" + key +
           R"(","status":500,"content_type":"text/plain; charset=gbk","body_hex":")" + hex(body) + R"("}})";
  });
  ASSERT_NE(port, 0);
  // A proxy that does not exist: loopback calls must not use it.
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  auto text = fetch("https://127.0.0.1:" + std::to_string(port) + "/activated");
  // The variables are removed before the first assertion on the result, since a failing ASSERT
  // returns at once and would leave them set for later tests.
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  ASSERT_EQ(text.index(), 0u) << std::get<1>(text);
  EXPECT_EQ(std::get<0>(text), "[{\"path\":\"/\xE5\xAD\x97.otf\"}]");
  auto log = doubles_->log();
  // A single log entry means that the call succeeded at the first try, without a repeat.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("GET /activated HTTP/1.1"), std::string::npos);
  EXPECT_NE(log[0].find("Accept: */*"), std::string::npos);
}

TEST_F(HttpClient, FollowsNoRedirectAndGivesUpOnASilentPeer) {
  auto port = doubles_->start_on_free_port([](std::uint16_t p) {
    return R"({"http":{"port":)" + std::to_string(p) + R"(,"mode":"redirect","location":"http://127.0.0.1:9/elsewhere"}})";
  });
  ASSERT_NE(port, 0);
  auto text = fetch("http://127.0.0.1:" + std::to_string(port) + "/x");
  // A redirect is handed back as a plain success with its own empty body. The single request
  // counted below confirms that the client did not go on to the location.
  ASSERT_EQ(text.index(), 0u) << std::get<1>(text);
  EXPECT_EQ(std::get<0>(text), "");
  EXPECT_EQ(doubles_->count("http_request"), 1u);

  // The same doubles are started again on the same port, now as a peer that takes the request and
  // never replies.
  ASSERT_TRUE(doubles_->start(R"({"http":{"port":)" + std::to_string(port) + R"(,"mode":"silent"}})"));
  auto silent = fetch("http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_EQ(silent.index(), 1u);
  // Leaving out the first letter matches both "Timed out" and "timed out".
  EXPECT_NE(std::get<1>(silent).find("imed out"), std::string::npos) << std::get<1>(silent);
}

TEST_F(HttpClient, BodiesOverTheSizeLimitFailTheCall) {
  // The cap must hold whether the size is announced in advance or only seen while reading, so each
  // size is tried with and without a declared length. As with the WebSocket replies, the limit
  // itself still passes.
  struct Case {
    bool declared;
    std::size_t size;
    bool passes;
  } cases[] = {{true, 1000, true}, {true, 1001, false}, {false, 1000, true}, {false, 1001, false}};
  for (const auto& c : cases) {
    auto port = doubles_->start_on_free_port([&](std::uint16_t p) {
      // The body "[]" is two bytes and the padding makes up the rest: for 1001 the pad is 999.
      return R"({"http":{"port":)" + std::to_string(p) + R"(,"body_hex":")" + hex("[]") + R"(","pad":)" +
             std::to_string(c.size - 2) + R"(,"no_length":)" + (c.declared ? "false" : "true") + "}}";
    });
    ASSERT_NE(port, 0);
    // The third value is the size cap. fetch() leaves it out and so runs with the default.
    auto text = run(utils::fetch_text("http://127.0.0.1:" + std::to_string(port) + "/x",
                                      {std::chrono::milliseconds(500), std::chrono::milliseconds(2000), 1000}));
    if (c.passes) {
      ASSERT_EQ(text.index(), 0u) << std::get<1>(text);
      EXPECT_EQ(std::get<0>(text).size(), c.size);
    } else {
      ASSERT_EQ(text.index(), 1u) << c.declared;
      EXPECT_EQ(std::get<1>(text), "reply larger than 1000 bytes");
    }
  }
}

// This process's peak resident size in KiB.
long peak_kib() {
  // VmHWM is the highest resident size so far and does not fall when memory is freed, so the
  // difference of two readings tells how far the peak rose between them. stol skips the blanks
  // after the colon and stops before the unit. Without such a line the result is -1.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

TEST_F(HttpClient, AStreamedBodyStopsAtTheCapWithMemoryBounded) {
  // 200 << 20 is 209715200 bytes, or 200 MiB. No length is announced, so only counting the bytes
  // as they arrive can stop the transfer.
  auto port = doubles_->start_on_free_port([](std::uint16_t p) {
    return R"({"http":{"port":)" + std::to_string(p) + R"(,"pad":)" + std::to_string(200 << 20) + R"(,"no_length":true}})";
  });
  ASSERT_NE(port, 0);
  // Taken before the fetch, so that memory used by earlier tests does not count against this one.
  auto before = peak_kib();
  // Time enough for the cap to come first on a busy machine.
  auto text = run(utils::fetch_text("http://127.0.0.1:" + std::to_string(port) + "/x",
                                    {std::chrono::milliseconds(1000), std::chrono::milliseconds(60000)}));
  ASSERT_EQ(text.index(), 1u);
  // No cap is passed above, so this is the default: 67108864 bytes are 64 MiB.
  EXPECT_EQ(std::get<1>(text), "reply larger than 67108864 bytes");
  // Loosely: the 64 MiB kept while it grew, not the 200 MiB sent and a copy.
  EXPECT_LT(peak_kib() - before, 160 * 1024);
}

TEST_F(HttpClient, GbkRepliesReadTheEuroByteAndTheIdeographicSpace) {
  // Takes two of the table's GBK cases through the whole client. Between the JSON quotes, 80 is
  // the euro sign as a single byte, and A3 A0 is the pair for U+3000.
  auto port = doubles_->start_on_free_port([](std::uint16_t p) {
    return R"({"http":{"port":)" + std::to_string(p) + R"(,"content_type":"application/json; charset=gbk","body_hex":")" +
           hex("[\"\x80\xA3\xA0\"]") + R"("}})";
  });
  ASSERT_NE(port, 0);
  auto text = fetch("http://127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_EQ(text.index(), 0u) << std::get<1>(text);
  EXPECT_EQ(std::get<0>(text), "[\"\xE2\x82\xAC\xE3\x80\x80\"]");
}

TEST(LoopbackUrls, OnlyLoopbackHostsCount) {
  EXPECT_TRUE(utils::is_loopback_url("https://127.0.0.1:59555/activated"));
  EXPECT_TRUE(utils::is_loopback_url("http://127.8.0.1/"));
  EXPECT_TRUE(utils::is_loopback_url("http://localhost:1/"));
  EXPECT_TRUE(utils::is_loopback_url("http://[::1]:1/"));
  EXPECT_FALSE(utils::is_loopback_url("https://128.0.0.1/"));
  EXPECT_FALSE(utils::is_loopback_url("https://example.com/127.0.0.1"));
}

}  // namespace
