// GET /ziyou-fonts and GET /ifonts-fonts through the running service, with
// stand-ins of DodivUzad and ifonts on their fixed loopback ports, each test
// in its own network namespace.
#include <boost/json.hpp>

#include <chrono>
#include <set>
#include <thread>

#include "tests/src/service.hpp"
#include "tests/support/manager_doubles.hpp"

namespace fontdock::e2e {
namespace {

namespace json = boost::json;
using fontdock::testing::hex;
using fontdock::testing::json_quote;
using fontdock::testing::ManagerDoubles;

// place() copies its faces from here, and copy_file throws when the source is missing, so the
// machine needs the DejaVu TrueType files at this path.
const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu";

// Counts overlapping hits too, since the search resumes one character after the last hit: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The frame to send is itself JSON, so it is quoted once more to become a string value inside the
// doubles' JSON configuration.
std::string ws_text(const std::string& json) { return R"({"text":)" + json_quote(json) + "}"; }

// The service's peak resident size in KiB; -1 when its process is not found.
long peak_kib(const Service& svc) {
  // The service is recognised by its binary and its working directory together, so that another
  // instance of the same binary with a different workdir is not measured by mistake.
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    // The overload with an error code gives an empty path for entries such as /proc/meminfo, which
    // have no exe link. They fail the comparison and are passed over instead of throwing.
    if (fs::read_symlink(e.path() / "exe", ec) != fs::path(FONTDOCK_BIN) ||
        fs::read_symlink(e.path() / "cwd", ec) != svc.workdir())
      continue;
    // A process may end between the link check and this open. The stream then yields no line and
    // the search goes on to the next entry.
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A test sets the stage in order: place() and the data files, then the doubles, then
// start_service(), then fonts(). What is on disk before start_service() is there for the start-up
// scan; the tests about folders created later call place() after it on purpose, to make the route
// do the scan.
class FontManagers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before anything else because the doubles listen on the fixed ports 59555, 59556 and
    // 30809, where tests running side by side in one network would collide.
    FONTDOCK_OWN_NETWORK_OR_SKIP();
    home_ = svc_.mac_home();
    support_ = home_ / "Library/Application Support";
    ziyou_dir_ = support_ / "VaruZaru/CoreSync/plugins/livetype/.r";
    ifonts_dir_ = support_ / "ifonts_client/CoreSync/font";
    // Only built here, not started. Until a test calls start() nothing listens on the managers'
    // ports, and a source left out of the configuration refuses its connection.
    doubles_ = std::make_unique<ManagerDoubles>(svc_.root() / "doubles");
  }

  // Starts the service and waits for its start-up scan to be in the catalogue,
  // so that the routes do not race it.
  void start_service() {
    // The log line is polled 400 times at 50 ms, so the scan gets about 20 seconds before the test
    // is failed with the log attached.
    svc_.start();
    for (int i = 0; i < 400; ++i) {
      if (svc_.log().find("[save_fonts_local] fontInfo.json saved to local file successfully") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "the start-up scan did not end\n" << svc_.log();
  }

  // The file name is independent of the face, so a test can put one face under several names. The
  // returned string is the full path, in the form the tests compare with the answer's "path".
  std::string place(const fs::path& dir, const std::string& name, const std::string& font = "DejaVuSans.ttf") {
    fs::create_directories(dir);
    fs::copy_file(kDejaVu / font, dir / name, fs::copy_options::overwrite_existing);
    return (dir / name).string();
  }

  // Gives one member of the configuration without outer braces, so that callers can join it to
  // ws_double() with a comma. The body travels as hex because it may hold bytes that are not valid
  // UTF-8, such as UTF-16 text.
  std::string https_double(const std::string& body, const std::string& content_type, int status = 200,
                           const std::string& mode = "reply") {
    auto [cert, key] = doubles_->make_certificate();
    return R"("https":{"port":59555,"cert":")" + cert + R"(","key":")" + key + R"(","mode":")" + mode +
           R"(","status":)" + std::to_string(status) + R"(,"content_type":)" + json_quote(content_type) +
           R"(,"body_hex":")" + hex(body) + R"("})";
  }

  // Scripts the two steps of the client's talk: a reply to the auth message with an empty error,
  // which counts as success, and then the list of activated fonts. Like https_double(), it needs
  // the caller's braces.
  std::string ws_double(const std::string& activated_json) {
    return R"("ws":{"port":59556,"auth":[)" + ws_text(R"({"action":"auth","error":""})") + R"(],"activated":[)" +
           ws_text(activated_json) + "]}";
  }

  // The answer's font paths and PostScript names, after checking its frame.
  std::vector<std::pair<std::string, std::string>> fonts(const std::string& route, std::string* raw = nullptr) {
    // curl writes the status and content type on a line of their own after the body. Cutting at
    // the last newline therefore keeps a body with newlines whole.
    auto out = sh("curl -s -w '\\n%{http_code} %{content_type}' " + svc_.http(route)).out;
    auto nl = out.rfind('\n');
    EXPECT_EQ(out.substr(nl + 1), "200 application/json") << route;
    std::string body = out.substr(0, nl);
    // Parsing loses the exact text, so tests on key order or on the precise empty answer take the
    // body from here.
    if (raw) *raw = body;
    std::vector<std::pair<std::string, std::string>> list;
    auto v = json::parse(body);
    // Exactly one key is allowed at each level, so an extra field beside "data" or "fonts" fails
    // each test that reads a list.
    EXPECT_EQ(v.as_object().size(), 1u);
    EXPECT_EQ(v.at("data").as_object().size(), 1u);
    for (const auto& f : v.at("data").at("fonts").as_array())
      list.emplace_back(json::value_to<std::string>(f.at("path")), json::value_to<std::string>(f.at("postscriptName")));
    return list;
  }

  // Members are destroyed in reverse order, so doubles_ goes before svc_, in whose root folder it
  // was set up. Keep this order.
  Service svc_;
  fs::path home_, support_, ziyou_dir_, ifonts_dir_;
  std::unique_ptr<ManagerDoubles> doubles_;
};

// No double is started and neither manager folder nor localData.json is made, so the ziyou route
// falls through WebSocket, HTTPS and local data in turn.
TEST_F(FontManagers, EverySourceFailingGivesEmptyListsWithStatus200) {
  start_service();
  std::string raw;
  EXPECT_TRUE(fonts("/ziyou-fonts", &raw).empty());
  EXPECT_EQ(raw, R"({"data":{"fonts":[]}})");
  EXPECT_TRUE(fonts("/ifonts-fonts", &raw).empty());
  EXPECT_EQ(raw, R"({"data":{"fonts":[]}})");
  auto log = svc_.log();
  EXPECT_EQ(count(log, "[ZiyouWsClient] Attempt "), 6u) << log;  // three starts, three failures
  EXPECT_NE(log.find("[ziyou_fonts] HTTP get activated json error: "), std::string::npos);
  EXPECT_NE(log.find("[ziyou_fonts] read local data json error: "), std::string::npos);
  EXPECT_NE(log.find("[ziyou_fonts] No activated fonts found, returning empty list"), std::string::npos);
  EXPECT_NE(log.find("[ifonts_fonts] No mandate list data found, returning empty result"), std::string::npos);
  // Without a mandate list the route returns before it looks at the catalogue, so the lock line
  // must be absent.
  EXPECT_EQ(log.find("[ifonts_fonts] Acquiring font_state lock"), std::string::npos);
  // No DodivUzad folder exists: they count as watched, and with no entry an empty scan runs.
  EXPECT_NE(log.find("[ziyou_fonts] Directories are watched but no ziyou fonts in font_state, processing fonts"),
            std::string::npos);
  EXPECT_NE(log.find("[ziyou_fonts] Acquiring font_state lock for insertion of 0 fonts"), std::string::npos);
  EXPECT_EQ(log.find("[ziyou_fonts] Acquiring watcher write lock"), std::string::npos);
}

TEST_F(FontManagers, SilentPeersRunIntoTheTotalTimeOut) {
  place(ziyou_dir_, "1.ttf");
  std::ofstream(home_ / "localData.json") << R"({"optFont":[{"id":1}]})";
  ASSERT_TRUE(doubles_->start(R"({"ws":{"port":59556,"mode":"silent_accept"},"http":{"port":30809,"mode":"silent"}})"));
  start_service();
  // Taken after start_service() so that the start-up scan does not count towards the wait.
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(fonts("/ifonts-fonts").empty());
  // Only a lower bound: it shows that the request waited for the silent peer instead of failing at
  // once, and a slow machine cannot break it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  auto log = svc_.log();
  EXPECT_NE(log.find("[ifonts_fonts] No mandate list data found, returning empty result"), std::string::npos);
  // A time-out must end as "no data", not in the branch for a body that arrived but could not be
  // read as a list.
  EXPECT_EQ(log.find("[ifonts_fonts] Failed to serialize"), std::string::npos);
}

// A WebSocket answer with at least one path is final, even when no catalogue face matches it. The
// local data would select 1.ttf through id 1, so an empty list shows that it was not consulted.
TEST_F(FontManagers, ActivatedPathsMatchingNothingGiveAnEmptyListWithoutTheLocalData) {
  place(ziyou_dir_, "1.ttf");
  std::ofstream(home_ / "localData.json") << R"({"optFont":[{"id":1}]})";
  ASSERT_TRUE(doubles_->start("{" + ws_double(R"({"action":"activated","fonts":[{"path":"/x/dodivuzad/none.ttf"}]})") + "}"));
  start_service();
  std::string raw;
  EXPECT_TRUE(fonts("/ziyou-fonts", &raw).empty());
  EXPECT_EQ(raw, R"({"data":{"fonts":[]}})");
  auto log = svc_.log();
  EXPECT_NE(log.find("[ziyou_fonts] Returning 0 activated fonts (after dedup)"), std::string::npos) << log;
  EXPECT_EQ(log.find("[ziyou_fonts] Reading local data"), std::string::npos);
}

// The numbers shrink step by step: four paths are sent, the client counts three, two faces are
// read from the catalogue, and one is left because 1234.ttf and copy.ttf share the PostScript name
// DejaVuSans.
TEST_F(FontManagers, WebSocketPathsSelectCatalogueFacesOnce) {
  auto sans = place(ziyou_dir_, "1234.ttf");
  auto copy = place(ziyou_dir_, "copy.ttf");  // the same face again: dropped by its PostScript name
  auto serif = place(ziyou_dir_, "9.ttf", "DejaVuSerif.ttf");
  std::string upper = sans;
  // Replaces the first occurrence only, as the step expression ends the loop after one pass. The
  // changed case makes the path differ from the one on disk, so a match shows that letter case is
  // ignored.
  for (auto at = upper.find("VaruZaru"); at != std::string::npos; at = std::string::npos) upper.replace(at, 8, "VARUZARU");
  // One entry uses "path" and the next "filePath"; both spellings have to be accepted to reach the
  // count of three.
  std::string activated = R"({"action":"activated","fonts":[{"path":)" + json_quote(upper) + R"(},{"filePath":)" +
                          json_quote(copy) + R"(},{"path":"/Library/Fonts/x.ttf"},{"path":"/nowhere/varuzaru/z.ttf"}]})";
  ASSERT_TRUE(doubles_->start("{" + ws_double(activated) + "," + https_double("[]", "application/json") + "}"));
  start_service();
  auto list = fonts("/ziyou-fonts");
  ASSERT_EQ(list.size(), 1u);
  // Which of the two equal faces survives is not fixed, so either path is accepted.
  EXPECT_TRUE(list[0].first == sans || list[0].first == copy) << list[0].first;
  EXPECT_EQ(list[0].second, "DejaVuSans");
  (void)serif;
  // The HTTPS double is running and would answer, so zero requests shows that a successful
  // WebSocket answer ends the search for sources.
  EXPECT_EQ(doubles_->count("https_request"), 0u);
  auto log = svc_.log();
  EXPECT_NE(log.find("[ziyou_fonts] Found ziyou fonts in font_state: true"), std::string::npos) << log;
  EXPECT_EQ(log.find("[ziyou_fonts] Directories not being watched"), std::string::npos);
  EXPECT_NE(log.find("[ziyou_fonts] Released font_state lock after reading 2 fonts"), std::string::npos);
  EXPECT_NE(log.find("[ziyou_fonts] Returning 1 activated fonts (after dedup)"), std::string::npos);
  EXPECT_EQ(log.find("Reading local data"), std::string::npos);
  // The client's lines in their order.
  std::size_t at = 0;
  for (const char* line :
       {"[ZiyouWsClient] Attempt 1/3", "[ZiyouWsClient] Connecting to ws://127.0.0.1:59556/fonts",
        "[ZiyouWsClient] WebSocket connected", "[ZiyouWsClient] Sending auth message",
        "[ZiyouWsClient] Auth raw response: {\"action\":\"auth\",\"error\":\"\"}",
        "[ZiyouWsClient] Authentication successful", "[ZiyouWsClient] Auth succeeded, now requesting activated fonts",
        "[ZiyouWsClient] Activated fonts request sent", "[ZiyouWsClient] Received 3 activated font paths",
        "[ZiyouWsClient] Closing WebSocket connection", "[ZiyouWsClient] Attempt 1 succeeded, got 3 activated font paths: [\"",
        "[ziyou_fonts] WebSocket returned 3 activated font paths"}) {
    auto next = log.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << "\n" << log;
    at = next;
  }
  EXPECT_EQ(log.find("[ZiyouWsClient] Attempt 2/3"), std::string::npos);
  // Keys in byte order: coverUrl first.
  std::string raw;
  fonts("/ziyou-fonts", &raw);
  // Position 0 makes this a test of the answer's beginning, not of mere presence.
  EXPECT_EQ(raw.find(R"({"data":{"fonts":[{"coverUrl":)"), 0u) << raw;
}

// An empty but successful WebSocket list skips HTTPS, unlike a failed connection. The two
// remaining sources would select different faces, other.ttf by HTTPS and font-4242.ttf by the
// local data, so the result tells which one was used.
TEST_F(FontManagers, EmptyWebSocketListGoesStraightToTheLocalData) {
  auto wanted = place(ziyou_dir_, "font-4242.ttf", "DejaVuSerif.ttf");
  place(ziyou_dir_, "other.ttf");
  fs::create_directories(home_);
  // The local data holds ids, not paths: 4242 selects the face whose file name contains it, and
  // other.ttf stays out.
  std::ofstream(home_ / "localData.json") << R"({"optFont":[{"id":4242,"name":"Serif"}]})";
  ASSERT_TRUE(doubles_->start("{" + ws_double(R"({"action":"activated","fonts":[]})") + "," +
                              https_double(R"([{"path":")" + ziyou_dir_.string() + R"(/other.ttf"}])", "application/json") + "}"));
  start_service();
  auto list = fonts("/ziyou-fonts");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, wanted);
  EXPECT_EQ(doubles_->count("https_request"), 0u);
  auto log = svc_.log();
  EXPECT_NE(log.find("[ziyou_fonts] WebSocket returned 0 activated font paths"), std::string::npos);
  // There is no config.json here, so the version falls back to 4.0.7 and localData.json is read
  // from the home folder.
  EXPECT_NE(log.find("[get_version_from_config] Failed to get version from config, defaulting to 4.0.7"), std::string::npos);
  EXPECT_NE(log.find("[ziyou_fonts] Reading local data from \"" + (home_ / "localData.json").string() + "\""),
            std::string::npos) << log;
  EXPECT_NE(log.find("[ziyou_fonts] Returning 1 activated fonts from local data (after dedup)"), std::string::npos);
}

// The reply carries status 500 and declares gbk while its bytes are UTF-16LE. The list must still
// be read, so the status is not a reason to drop it and the byte-order mark outranks the declared
// charset.
TEST_F(FontManagers, HttpsAnswersWhenTheWebSocketFailsWhateverItsStatusAndCharset) {
  auto sans = place(ziyou_dir_, "字体.ttf");
  std::string reply = "[{\"path\":" + json_quote(sans) + "}]";
  std::u16string wide;
  for (std::size_t i = 0; i < reply.size();) {  // to UTF-16LE with a byte-order mark
    unsigned char c = reply[i];
    // The lead byte gives the sequence length and its first bits. Only up to three bytes are
    // handled, so each code point fits one UTF-16 unit: E5 AD 97 gives 5, then 0x16D, then 0x5B57.
    // A four-byte character in the path would need more code here.
    char32_t cp = c < 0x80 ? c : c < 0xE0 ? (c & 0x1F) : (c & 0x0F);
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : 2;
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (reply[i + k] & 0x3F);
    i += 1 + extra;
    wide += static_cast<char16_t>(cp);
  }
  std::string body = "\xFF\xFE";
  for (char16_t u : wide) {
    // Little-endian puts the low byte first: 0x5B57 becomes 57 5B.
    body += static_cast<char>(u & 0xFF);
    body += static_cast<char>(u >> 8);
  }
  ASSERT_TRUE(doubles_->start("{" + https_double(body, "application/json; charset=gbk", 500) + "}"));
  start_service();
  auto list = fonts("/ziyou-fonts");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, sans);
  auto log = svc_.log();
  EXPECT_NE(log.find("[ziyou_fonts] WebSocket get activated fonts failed: \"Connection refused\", falling back to HTTP"),
            std::string::npos) << log;
  EXPECT_NE(log.find("[ziyou_fonts] Successfully retrieved activated JSON"), std::string::npos);
  EXPECT_EQ(doubles_->count("https_request"), 1u);
}

// The WebSocket port refuses at once, so the wait of three seconds comes from the HTTPS peer.
// Version 4.1.0 moves the local data from the home folder to the dodivuzad data folder, where id
// 77 selects 77.ttf.
TEST_F(FontManagers, SilentHttpsPeerTimesOutAndTheDataFolderFileOfNewVersionsIsRead) {
  auto wanted = place(ziyou_dir_, "77.ttf");
  fs::create_directories(support_ / "dodivuzad");
  std::ofstream(support_ / "dodivuzad/config.json") << R"({"version":"4.1.0"})";
  std::ofstream(support_ / "dodivuzad/localData.json") << R"({"optFont":[{"id":77}]})";
  ASSERT_TRUE(doubles_->start("{" + https_double("", "text/plain", 200, "silent") + "}"));
  start_service();
  auto started = std::chrono::steady_clock::now();
  auto list = fonts("/ziyou-fonts");
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, wanted);
  EXPECT_GE(waited, std::chrono::seconds(3));
  auto log = svc_.log();
  EXPECT_NE(log.find("[ziyou_fonts] HTTP get activated json error: "), std::string::npos);
  EXPECT_NE(log.find("[get_version_from_config] Got Ziyou version from config.json: 4.1.0"), std::string::npos);
  // The timed-out request is made once; only the WebSocket client retries.
  EXPECT_EQ(doubles_->count("https_request"), 1u);
}

TEST_F(FontManagers, ZiyouFolderCreatedAfterStartIsScannedAndWatched) {
  start_service();
  auto extra = support_ / "dodivuzad/.cache7";
  auto face = place(extra, "a.ttf");
  // The doubles may start after the service because the managers are asked during each request,
  // not at start-up.
  ASSERT_TRUE(doubles_->start("{" + ws_double(R"({"action":"activated","fonts":[{"path":)" + json_quote(face) + "}]}") + "}"));
  EXPECT_EQ(fonts("/ziyou-fonts").size(), 1u);
  auto log = svc_.log();
  EXPECT_NE(log.find("[ziyou_fonts] Directories not being watched, starting font processing"), std::string::npos) << log;
  EXPECT_NE(log.find("[ziyou_fonts] Acquiring font_state lock for insertion of 1 fonts"), std::string::npos);
  EXPECT_NE(log.find("[ziyou_fonts] Releasing watcher write lock"), std::string::npos);
  // The second request gives the same list but must find the folder already watched, which is why
  // the counts below stay at 1 after two calls.
  EXPECT_EQ(fonts("/ziyou-fonts").size(), 1u);
  log = svc_.log();
  EXPECT_EQ(count(log, "[ziyou_fonts] Directories not being watched"), 1u);
  EXPECT_EQ(count(log, "[ziyou_fonts] Acquiring font_state lock for removal"), 1u);
  EXPECT_EQ(count(log, "[ziyou_fonts] Acquiring watcher write lock"), 1u);
}

TEST_F(FontManagers, IfontsListSelectsItsFacesByPathInDeclarationOrder) {
  auto a = place(ifonts_dir_, "字体.ttf");
  auto b = place(ifonts_dir_, "b.ttf", "DejaVuSerif.ttf");
  // Cuts the five characters of "b.ttf" and puts "B.TTF" in their place, so this face can match
  // only if case is ignored. It is listed twice below to check that three items give two fonts.
  std::string upper_b = b.substr(0, b.size() - 5) + "B.TTF";
  // GBK body: the Chinese file name in GBK bytes.
  std::string list_json = R"({"code":0,"data":[{"path":)" + json_quote(a) + R"(,"n":1},{"path":)" +
                          json_quote(upper_b) + R"(},{"path":)" + json_quote(upper_b) + "}]}";
  std::string gbk;
  for (std::size_t i = 0; i < list_json.size(); ++i) {
    // The two characters take six bytes in UTF-8 and four in GBK. Skipping 5 here and 1 in the
    // loop header passes all six; the remaining ASCII bytes are the same in both encodings.
    if (list_json.compare(i, 6, "字体") == 0) {
      gbk += "\xD7\xD6\xCC\xE5";
      i += 5;
    } else {
      gbk += list_json[i];
    }
  }
  ASSERT_TRUE(doubles_->start(R"({"http":{"port":30809,"status":200,"content_type":"application/json; charset=GBK","body_hex":")" +
                              hex(gbk) + R"("}})"));
  start_service();
  std::string raw;
  auto list = fonts("/ifonts-fonts", &raw);
  std::set<std::string> paths;
  for (auto& [p, n] : list) paths.insert(p);
  EXPECT_EQ(list.size(), 2u) << svc_.log();
  // Compared as a set because the order of the faces is not part of the check.
  EXPECT_EQ(paths, (std::set<std::string>{a, b}));
  // Here "path" leads each font, while the ziyou route begins with "coverUrl"; the two answers
  // order their keys differently.
  EXPECT_EQ(raw.find(R"({"data":{"fonts":[{"path":)"), 0u) << raw;
  auto log = svc_.log();
  EXPECT_NE(log.find("[ifonts_fonts] Successfully retrieved mandate JSON with 3 items"), std::string::npos) << log;
  EXPECT_NE(log.find("[ifonts_fonts] Returning 2 fonts"), std::string::npos);
  EXPECT_EQ(log.find("[ifonts_fonts] Directories not being watched"), std::string::npos);
  auto requests = doubles_->log();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("GET /ifonts-active-fonts HTTP/1.1"), std::string::npos);
}

// The HTTP client's library comes in with the first call to a manager, not
// with every start.
TEST_F(FontManagers, TheHttpClientLibraryIsLoadedOnFirstUse) {
  auto a = place(ifonts_dir_, "a.ttf");
  ASSERT_TRUE(doubles_->start(R"({"http":{"port":30809,"body_hex":")" + hex(R"({"data":[{"path":)" + json_quote(a) + "}]}") +
                              R"("}})"));
  start_service();
  // The maps file lists the libraries mapped at the moment of reading, so it is read afresh on
  // each call, once before and once after the first request.
  auto maps = [&] { return read_file("/proc/" + std::to_string(svc_.pid()) + "/maps"); };
  EXPECT_EQ(maps().find("libcurl"), std::string::npos);
  EXPECT_EQ(fonts("/ifonts-fonts").size(), 1u) << svc_.log();
  EXPECT_EQ(doubles_->log().size(), 1u);
  EXPECT_NE(maps().find("libcurl"), std::string::npos);
}

// The first request scans and registers the new folder; the second must rely on that, so both log
// lines are counted once over two calls.
TEST_F(FontManagers, IfontsFolderCreatedAfterStartIsRescannedOnce) {
  start_service();
  auto a = place(ifonts_dir_, "a.ttf");
  ASSERT_TRUE(doubles_->start(R"({"http":{"port":30809,"content_type":null,"body_hex":")" +
                              hex(R"({"data":[{"path":)" + json_quote(a) + "}]}") + R"("}})"));
  EXPECT_EQ(fonts("/ifonts-fonts").size(), 1u);
  EXPECT_EQ(fonts("/ifonts-fonts").size(), 1u);
  auto log = svc_.log();
  EXPECT_EQ(count(log, "[ifonts_fonts] Directories not being watched, starting font processing"), 1u) << log;
  EXPECT_EQ(count(log, "[ifonts_fonts] Acquiring watcher write lock for directory registration"), 1u);
  EXPECT_NE(log.find("[ifonts_fonts] Released font_state lock after final read, found 1 fonts"), std::string::npos);

  // A body that is not a mandate list: ERROR line, empty answer.
  ASSERT_TRUE(doubles_->start(R"({"http":{"port":30809,"body_hex":")" + hex(R"({"data":null})") + R"("}})"));
  EXPECT_TRUE(fonts("/ifonts-fonts").empty());
  EXPECT_NE(svc_.log().find("[ifonts_fonts] Failed to serialize ifonts authorized font list: "), std::string::npos);
}

TEST_F(FontManagers, RepliesOverTheCapFailTheirSourceAndMemoryStaysBounded) {
  auto wanted = place(ziyou_dir_, "55.ttf");
  std::ofstream(home_ / "localData.json") << R"({"optFont":[{"id":55}]})";
  // 100 << 20 is 104857600 bytes, well above the 67108864 (64 MiB) at which the client gives up on
  // a reply.
  const std::string huge = std::to_string(100 << 20);
  auto [cert, key] = doubles_->make_certificate();
  // The HTTP replies declare their length, so the 3-s limit cannot come first
  // on a busy machine; a streamed body is capped in the client's own tests.
  ASSERT_TRUE(doubles_->start(
      R"({"ws":{"port":59556,"auth":[{"sized":)" + huge + R"(,"action":"auth"}]},)"
      R"("https":{"port":59555,"cert":")" + cert + R"(","key":")" + key + R"(","body_hex":")" + hex("[]") +
      R"(","pad":)" + huge + R"(},"http":{"port":30809,"body_hex":")" + hex(R"({"data":[]})") + R"(","pad":)" + huge +
      "}}"));
  start_service();
  // The peak never falls during a process's life, so it is read once after the start-up scan. The
  // later difference is what the two requests added to it.
  auto before = peak_kib(svc_);
  ASSERT_GT(before, 0);

  EXPECT_TRUE(fonts("/ifonts-fonts").empty());
  auto list = fonts("/ziyou-fonts");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, wanted);
  // Loosely: the cap's worth and its copies, not several times the 100 MiB sent.
  EXPECT_LT(peak_kib(svc_) - before, 192 * 1024);

  auto log = svc_.log();
  const std::string too_big = "reply larger than 67108864 bytes";
  // An oversized WebSocket reply counts as an ordinary failed attempt, so it is retried up to the
  // third before HTTPS is tried.
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_NE(log.find("ERROR vellox_service_core::server::context::ziyou_ws_client: [ZiyouWsClient] Attempt " +
                       std::to_string(attempt) + " failed: " + too_big),
              std::string::npos)
        << log;
  // These lines follow the fallback to its end: WebSocket and HTTPS both fail on size, and the
  // local data then supplies 55.ttf through its id.
  for (const std::string& line : std::vector<std::string>{
           "[ziyou_fonts] WebSocket get activated fonts failed: \"" + too_big + "\", falling back to HTTP",
        "ERROR vellox_service_core::server::utils::http_client: [http_get] Reply from "
        "https://127.0.0.1:59555/activated is larger than 67108864 bytes, dropped",
        "[ziyou_fonts] HTTP get activated json error: \"" + too_big + "\"",
        "[ziyou_fonts] Returning 1 activated fonts from local data (after dedup)",
        "ERROR vellox_service_core::server::utils::http_client: [http_get] Reply from "
        "http://127.0.0.1:30809/ifonts-active-fonts is larger than 67108864 bytes, dropped",
        "[ifonts_fonts] No mandate list data found, returning empty result"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(FontManagers, GbkMandateListsReadTheEuroByteAndTheIdeographicSpace) {
  auto a = place(ifonts_dir_, "\xE2\x82\xAC\xE3\x80\x80.ttf");  // "€", U+3000
  std::string gbk = R"({"data":[{"path":)" + json_quote(a) + "}]}";
  // The search must succeed, since replace() throws on npos; this relies on json_quote leaving
  // non-ASCII bytes as they are. Three UTF-8 bytes shrink to the single byte 80.
  gbk.replace(gbk.find("\xE2\x82\xAC"), 3, "\x80");
  // The usual GBK code of U+3000 is A1 A1; A3 A0 is a second form that must decode to the same
  // character, or the path would not match the file.
  gbk.replace(gbk.find("\xE3\x80\x80"), 3, "\xA3\xA0");
  ASSERT_TRUE(doubles_->start(R"({"http":{"port":30809,"content_type":"application/json; charset=gbk","body_hex":")" +
                              hex(gbk) + R"("}})"));
  start_service();
  auto list = fonts("/ifonts-fonts");
  ASSERT_EQ(list.size(), 1u) << svc_.log();
  EXPECT_EQ(list[0].first, a);
}

}  // namespace
}  // namespace fontdock::e2e
