// The local font catalogue through the running service: the start-up scan and
// its file, the folder watcher, GET /local-fonts and GET /font-file.
#include <boost/json.hpp>
#include <fmt/format.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "tests/font-parser/collection_builder.hpp"
#include "tests/src/service.hpp"

namespace fontdock::e2e {
namespace {

namespace json = boost::json;

const fs::path kFonts = "/usr/share/fonts";

struct Fetched {
  std::string code;
  std::string content_type;
  std::string headers;
  std::string body;
};

// Waits for a condition that a working service reaches in well under a second;
// the limit is only there to end a broken run.
// By the clock, not by rounds: a round can take long on a loaded machine.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The value of the last log line that begins with the prefix.
std::string last_value(const std::string& log, const std::string& prefix) {
  auto at = log.rfind(prefix);
  if (at == std::string::npos) return {};
  auto end = log.find('\n', at);
  return log.substr(at + prefix.size(), end - at - prefix.size());
}

class Catalogue : public ::testing::Test {
 protected:
  Service s;

  fs::path system_fonts() const { return s.root() / "mac/Library/Fonts"; }
  fs::path user_fonts() const { return s.mac_home() / "Library/Fonts"; }
  fs::path custom_fonts() const { return s.root() / "custom"; }

  void SetUp() override {
    fs::create_directories(system_fonts());
    fs::create_directories(custom_fonts());
    fs::copy_file(kFonts / "truetype/dejavu/DejaVuSans.ttf", system_fonts() / "DejaVuSans.ttf");
    fs::copy_file(kFonts / "truetype/dejavu/DejaVuSerif-Bold.ttf", system_fonts() / "DejaVuSerif-Bold.ttf");
    fs::copy_file(kFonts / "truetype/inter-vf/Inter-roman.var.ttf", custom_fonts() / "Inter-roman.var.ttf");
    write_config("1.0.5");
  }

  void make_user_fonts() {
    fs::create_directories(user_fonts());
    fs::copy_file(kFonts / "opentype/cantarell/Cantarell-Regular.otf", user_fonts() / "Cantarell-Regular.otf");
    fs::copy_file(kFonts / "opentype/cantarell/Cantarell-Bold.otf", user_fonts() / "Cantarell-Bold.otf");
  }

  void write_config(const std::string& version) {
    write_file(s.root() / "fontsInfo/config.json",
               "{\"cache_version\":\"" + version + "\",\"custom_paths\":[{\"path\":\"" + custom_fonts().string() +
                   "\",\"tag\":\"custom\"}],\"font_cache_count\":20,\"font_cache_size\":1073741824,"
                   "\"upload_limit_size\":104857600}");
  }

  Fetched fetch(const std::string& path_and_query) const {
    auto dir = s.root() / "fetch";
    fs::create_directories(dir);
    // Bounded, so a route that hangs fails the test instead of holding it.
    auto r = sh("curl -s -m 30 -D " + quote((dir / "h").string()) + " -o " + quote((dir / "b").string()) +
                " -w '%{http_code}|%{content_type}' " + quote(s.http(path_and_query)));
    Fetched f;
    auto bar = r.out.find('|');
    f.code = r.out.substr(0, bar);
    f.content_type = bar == std::string::npos ? "" : r.out.substr(bar + 1);
    f.headers = read_file(dir / "h");
    f.body = read_file(dir / "b");
    return f;
  }

  // Asked only once the start-up scan is over, so the answer is complete.
  json::array local_fonts() const {
    wait_for_scan();
    auto f = fetch("/local-fonts");
    EXPECT_EQ(f.code, "200");
    EXPECT_EQ(f.content_type, "application/json");
    return json::parse(f.body).as_array();
  }

  std::set<std::string> local_paths() const {
    std::set<std::string> out;
    for (const auto& face : local_fonts()) out.insert(std::string(face.at("path").as_string()));
    return out;
  }

  bool has(const fs::path& p) const { return local_paths().count(p.string()) > 0; }

  // Once the start-up scan has saved its file, it has written its log lines.
  void wait_for_scan() const {
    EXPECT_TRUE(eventually([&] {
      return s.log().find("[save_fonts_local] fontInfo.json saved to local file successfully") != std::string::npos;
    }));
  }

  std::size_t faces_of(const fs::path& p) const {
    std::size_t n = 0;
    for (const auto& face : local_fonts()) n += face.at("path").as_string() == p.string();
    return n;
  }

  json::object stored_catalogue() const {
    return json::parse(read_file(s.root() / "fontsInfo/fontInfo.json")).as_object();
  }
};

TEST_F(Catalogue, StartupScanFillsTheCatalogueAndItsFile) {
  make_user_fonts();
  s.start();
  const std::set<std::string> files = {
      (system_fonts() / "DejaVuSans.ttf").string(), (system_fonts() / "DejaVuSerif-Bold.ttf").string(),
      (user_fonts() / "Cantarell-Regular.otf").string(), (user_fonts() / "Cantarell-Bold.otf").string(),
      (custom_fonts() / "Inter-roman.var.ttf").string()};
  auto faces = local_fonts();
  std::set<std::string> paths;
  for (const auto& face : faces) {
    std::string path(face.at("path").as_string());
    paths.insert(path);
    EXPECT_EQ(face.at("isSystem").as_bool(), path.find("/mac/Library/Fonts/") != std::string::npos) << path;
    if (path.ends_with("DejaVuSans.ttf")) {
      EXPECT_EQ(face.at("family").as_string(), "DejaVu Sans");
    }
    if (path.ends_with("Cantarell-Bold.otf")) {
      EXPECT_EQ(face.at("family").as_string(), "Cantarell");
    }
  }
  EXPECT_EQ(paths, files);

  auto stored = stored_catalogue();
  std::set<std::string> keys;
  for (const auto& [key, record] : stored) {
    keys.insert(std::string(key));
    std::string tag(record.at("tag").as_string());
    EXPECT_EQ(tag, key.starts_with((system_fonts() / "").string()) ? "system" : "user") << key;
    EXPECT_EQ(record.at("font_path").as_string(), key);
  }
  EXPECT_EQ(keys, files);
  for (const auto& e : fs::directory_iterator(s.root() / "fontsInfo"))
    EXPECT_TRUE(e.path().filename() == "fontInfo.json" || e.path().filename() == "config.json") << e.path();

  auto log = s.log();
  EXPECT_NE(log.find("[initial_fonts_local] Number of fonts in fontInfo.json: 0"), std::string::npos);
  EXPECT_NE(log.find("[initial_fonts_local] Number of local fonts: 5"), std::string::npos);
  EXPECT_NE(log.find("[initial_fonts_local] unresolved_font_paths length 5"), std::string::npos);
  EXPECT_NE(log.find("[save_fonts_local] fontInfo.json saved to local file successfully"), std::string::npos);
}

// More files than one chunk of the scan holds, a collection far larger than
// the rest, and files that cannot be read: every file is read once, every
// failure is reported once, and everything that could be read is stored.
TEST_F(Catalogue, StartupScanOfManyFilesReadsEachOnceAndReportsEachFailure) {
  fs::create_directories(user_fonts());
  std::set<std::string> readable;
  for (int i = 0; i < 110; ++i) {
    auto p = user_fonts() / fmt::format("Cantarell-{:03}.otf", i);
    fs::copy_file(kFonts / "opentype/cantarell/Cantarell-Regular.otf", p);
    readable.insert(p.string());
  }
  auto cjk = user_fonts() / "NotoSansCJK-Regular.ttc";
  fs::copy_file(kFonts / "opentype/noto/NotoSansCJK-Regular.ttc", cjk);
  readable.insert(cjk.string());
  // Larger than any font can be: found, but refused when read. Sparse, so
  // they cost no disk.
  std::vector<std::string> unreadable;
  for (int i = 0; i < 3; ++i) {
    unreadable.push_back((user_fonts() / fmt::format("Huge-{}.ttf", i)).string());
    std::ofstream(unreadable.back()).close();
    fs::resize_file(unreadable.back(), (std::uintmax_t(1) << 32) + 1);
  }
  s.start();

  std::map<std::string, std::size_t> faces;
  for (const auto& face : local_fonts()) ++faces[std::string(face.at("path").as_string())];
  for (const auto& f : readable) EXPECT_EQ(faces.count(f), 1u) << f;
  EXPECT_EQ(faces.size(), readable.size() + 3);  // the system and custom fonts
  EXPECT_EQ(faces[cjk.string()], 10u);
  EXPECT_EQ(faces[(user_fonts() / "Cantarell-042.otf").string()], 1u);

  auto stored = stored_catalogue();
  EXPECT_EQ(stored.size(), readable.size() + 3);
  for (const auto& f : unreadable) EXPECT_FALSE(stored.contains(f)) << f;
  auto log = s.log();
  EXPECT_EQ(last_value(log, "[initial_fonts_local] unresolved_font_paths length "), "117");
  EXPECT_EQ(count(log, "[initial_fonts_local] Failed to get font information: "), 3u) << log;
  for (const auto& f : unreadable)
    EXPECT_EQ(count(log, "Failed to get font information: Fail to read font file: " + f + "\n"), 1u) << f;
}

// The answer to a GET sent as soon as the port takes a connection: tried
// every millisecond, so the request lands in the first moments of serving.
std::string first_answer(std::uint16_t port, const std::string& target) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  sockaddr_in addr = fontdock::testing::loopback(port);
  int fd = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    ::close(fd);
    fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (fd < 0) return {};
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return got;
}

// A design page asks once, as soon as the service answers, and does not ask
// again: that first answer must hold every font, however long the start-up
// scan takes to look at its stored catalogue and through the folders. Here
// the catalogue of the last run still lists 20,000 fonts of a folder since
// removed, and the user font folder holds 20,000 other files. Started from a
// folder in the home folder, the service needs no shell to find the user, so
// it serves at once.
TEST_F(Catalogue, TheFirstAnswerAtStartHoldsEveryFont) {
  make_user_fonts();
  const fs::path data_root = s.mac_home() / "Apps/fontdock";
  s.set_workdir(data_root / "bin");
  write_file(data_root / "fontsInfo/config.json", read_file(s.root() / "fontsInfo/config.json"));
  s.start();
  EXPECT_TRUE(eventually([&] { return s.log().find("[save_fonts_local] fontInfo.json saved") != std::string::npos; }));
  s.stop();
  auto stored = json::parse(read_file(data_root / "fontsInfo/fontInfo.json")).as_object();
  const auto record = stored.at((system_fonts() / "DejaVuSans.ttf").string());
  for (int i = 0; i < 20000; ++i) {
    const auto gone = (s.root() / fmt::format("gone/Font-{:05}.ttf", i)).string();
    auto copy = record;
    copy.as_object()["font_path"] = gone;
    stored[gone] = std::move(copy);
  }
  write_file(data_root / "fontsInfo/fontInfo.json", json::serialize(stored));
  for (int i = 0; i < 20000; ++i) std::ofstream(user_fonts() / fmt::format("notes-{:05}.txt", i)).close();

  s.launch();
  const auto answer = first_answer(s.http_port, "/local-fonts");
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer << s.log();
  const auto faces = json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
  std::set<std::string> paths;
  for (const auto& face : faces.as_array()) paths.insert(std::string(face.at("path").as_string()));
  EXPECT_EQ(paths, (std::set<std::string>{(system_fonts() / "DejaVuSans.ttf").string(),
                                          (system_fonts() / "DejaVuSerif-Bold.ttf").string(),
                                          (user_fonts() / "Cantarell-Regular.otf").string(),
                                          (user_fonts() / "Cantarell-Bold.otf").string(),
                                          (custom_fonts() / "Inter-roman.var.ttf").string()}));
}

TEST_F(Catalogue, RestartReadsOnlyNewAndChangedFiles) {
  make_user_fonts();
  s.start();
  EXPECT_EQ(local_paths().size(), 5u);
  s.stop();

  s.start();
  EXPECT_EQ(local_paths().size(), 5u);
  EXPECT_EQ(last_value(s.log(), "[initial_fonts_local] unresolved_font_paths length "), "0");
  EXPECT_EQ(last_value(s.log(), "[initial_fonts_local] Number of fonts in fontInfo.json: "), "5");
  s.stop();

  // one file changed (same bytes, new time), one new, one gone
  auto changed = user_fonts() / "Cantarell-Regular.otf";
  fs::last_write_time(changed, fs::last_write_time(changed) + std::chrono::seconds(5));
  fs::copy_file(kFonts / "opentype/cantarell/Cantarell-Light.otf", user_fonts() / "Cantarell-Light.otf");
  fs::remove(user_fonts() / "Cantarell-Bold.otf");
  s.start();
  EXPECT_TRUE(has(user_fonts() / "Cantarell-Light.otf"));
  auto log = s.log();
  EXPECT_EQ(last_value(log, "[initial_fonts_local] Updated number of fonts in fontInfo.json: "), "4");
  EXPECT_EQ(last_value(log, "[initial_fonts_local] unresolved_font_paths length "), "2");
  auto stored = stored_catalogue();
  EXPECT_FALSE(stored.contains((user_fonts() / "Cantarell-Bold.otf").string()));
  EXPECT_TRUE(stored.contains((user_fonts() / "Cantarell-Light.otf").string()));
  EXPECT_EQ(stored.size(), 5u);
}

TEST_F(Catalogue, AnotherCatalogueVersionRebuildsAndRecordsTheNewOne) {
  write_config("1");
  s.start();
  EXPECT_EQ(local_paths().size(), 3u);
  s.stop();
  auto config_before = read_file(s.root() / "fontsInfo/config.json");
  EXPECT_NE(config_before.find("\"cache_version\":\"1\""), std::string::npos) << "first start keeps config.json";

  s.start();
  EXPECT_EQ(local_paths().size(), 3u);
  auto log = s.log();
  EXPECT_NE(log.find("[initial_fonts_local] Old version: 1, new version: 1.0.5 mismatch, regenerating fontInfo.json"),
            std::string::npos);
  EXPECT_EQ(last_value(log, "[initial_fonts_local] unresolved_font_paths length "), "3");
  auto config = json::parse(read_file(s.root() / "fontsInfo/config.json")).as_object();
  EXPECT_EQ(config.at("cache_version").as_string(), "1.0.5");
  EXPECT_EQ(config.at("custom_paths").as_array().size(), 1u);
  EXPECT_EQ(config.at("font_cache_count").as_int64(), 20);
}

// Never written over: it goes beside, with an ERROR line.
TEST_F(Catalogue, AMalformedCatalogueFileIsKeptBesideAndReadAgainFromTheFonts) {
  const fs::path file = s.root() / "fontsInfo/fontInfo.json";
  write_file(file, "{\"x\": 1} trailing");
  s.start();
  EXPECT_EQ(local_paths().size(), 3u);
  EXPECT_EQ(last_value(s.log(), "[initial_fonts_local] Number of fonts in fontInfo.json: "), "0");
  EXPECT_EQ(stored_catalogue().size(), 3u);
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with("fontInfo.json.damaged-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(read_file(kept[0]), "{\"x\": 1} trailing");
  EXPECT_NE(s.log().find("ERROR vellox_service_core::server::context::font_state: [initial_fonts_local] Failed to read " +
                         file.string() + ": invalid type: integer `1`, expected struct FontInfo at line 1 column 7; kept it as " + kept[0].string() +
                         "; the catalogue is read from the font files\n"),
            std::string::npos)
      << s.log();
}

// The catalogue file is replaced whole, yet a link stays a link and a
// private file stays private.
TEST_F(Catalogue, CatalogueFileIsWrittenThroughALinkAndKeepsItsMode) {
  auto real = s.root() / "elsewhere/catalogue.json";
  write_file(real, "{}");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(real, s.root() / "fontsInfo/fontInfo.json");
  s.start();
  EXPECT_EQ(local_paths().size(), 3u);
  EXPECT_TRUE(fs::is_symlink(s.root() / "fontsInfo/fontInfo.json"));
  EXPECT_EQ(json::parse(read_file(real)).as_object().size(), 3u);
  EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& dir : {s.root() / "fontsInfo", real.parent_path()})
    for (const auto& e : fs::directory_iterator(dir))
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

TEST_F(Catalogue, FollowsChangesInWatchedFolders) {
  make_user_fonts();
  s.start();
  ASSERT_EQ(local_paths().size(), 5u);

  auto light = user_fonts() / "Cantarell-Light.otf";
  fs::copy_file(kFonts / "opentype/cantarell/Cantarell-Light.otf", light);
  EXPECT_TRUE(eventually([&] { return has(light); }));

  auto renamed = user_fonts() / "Renamed-Light.otf";
  fs::rename(light, renamed);
  EXPECT_TRUE(eventually([&] { return has(renamed) && !has(light); }));

  fs::remove(user_fonts() / "Cantarell-Bold.otf");
  EXPECT_TRUE(eventually([&] { return !has(user_fonts() / "Cantarell-Bold.otf"); }));

  // a font in a folder created after the start
  fs::create_directories(user_fonts() / "new/deeper");
  auto nested = user_fonts() / "new/deeper/DejaVuSansMono.ttf";
  fs::copy_file(kFonts / "truetype/dejavu/DejaVuSansMono.ttf", nested);
  EXPECT_TRUE(eventually([&] { return has(nested); }));

  // a system font gets the system flag
  auto sys = system_fonts() / "DejaVuSans-Bold.ttf";
  fs::copy_file(kFonts / "truetype/dejavu/DejaVuSans-Bold.ttf", sys);
  EXPECT_TRUE(eventually([&] { return has(sys); }));
  for (const auto& face : local_fonts())
    if (face.at("path").as_string() == sys.string()) {
      EXPECT_TRUE(face.at("isSystem").as_bool());
    }

  // a font file overwritten with bytes that are no font keeps its earlier faces
  write_file(user_fonts() / "Cantarell-Regular.otf", "not a font at all");
  auto marker = user_fonts() / "Marker.otf";
  fs::copy_file(kFonts / "opentype/cantarell/Cantarell-Thin.otf", marker);
  EXPECT_TRUE(eventually([&] { return has(marker); }));
  EXPECT_TRUE(has(user_fonts() / "Cantarell-Regular.otf"));

  auto log = s.log();
  EXPECT_NE(log.find("[WatcherDirectories] Adding to fonts_local_map: " + nested.string()), std::string::npos);
  EXPECT_NE(log.find("[WatcherDirectories] Invalid font file cannot be parsed / not exist: " + light.string()),
            std::string::npos);
}

TEST_F(Catalogue, AnUnwatchedUserFolderIsScannedByTheRoute) {
  s.start();  // no user font folder yet: it cannot be watched
  EXPECT_EQ(local_paths().size(), 3u);
  make_user_fonts();
  EXPECT_TRUE(has(user_fonts() / "Cantarell-Bold.otf"));
  EXPECT_NE(s.log().find("[local_fonts] Directories not being watched, starting font processing"), std::string::npos);
  // registered now: later changes arrive through the watcher
  auto light = user_fonts() / "Cantarell-Light.otf";
  fs::copy_file(kFonts / "opentype/cantarell/Cantarell-Light.otf", light);
  EXPECT_TRUE(eventually([&] { return has(light); }));
  EXPECT_EQ(count(s.log(), "[local_fonts] Directories not being watched"), 1u);
}

TEST_F(Catalogue, RemovingTheDataRootEndsTheServiceWithStatus0) {
  s.start();
  EXPECT_EQ(local_paths().size(), 3u);
  // the log file goes with the data root; keep it open to read it afterwards
  int log_fd = ::open((s.root() / "app.log").c_str(), O_RDONLY);
  ASSERT_GE(log_fd, 0);
  std::string root = s.root().string();
  fs::remove_all(s.root());
  EXPECT_EQ(s.wait_exit(), 0);
  std::string log;
  char buf[65536];
  for (ssize_t n; (n = ::pread(log_fd, buf, sizeof buf, static_cast<off_t>(log.size()))) > 0;)
    log.append(buf, static_cast<size_t>(n));
  ::close(log_fd);
  EXPECT_NE(log.find("[WatcherDirectories] Cache or program directory removed: \"" + root + "\""), std::string::npos)
      << log;
  EXPECT_NE(log.find("[WatcherDirectories] Program directory removed, sending exit signal"), std::string::npos);
  EXPECT_NE(log.find("user delete program"), std::string::npos);
}

// A FIFO, a link to a device and a link to a secret that is no font, in a
// font folder at start and added later: none stops the scan or the folder
// watcher, none is served.
TEST_F(Catalogue, FilesThatAreNotRegularFontsAreNeitherReadNorServed) {
  make_user_fonts();
  write_file(s.root() / "outside/secret.txt", "root:$6$salt$hash:19000:0:99999:7:::\n");
  struct Odd {
    std::string name;
    std::function<void(const fs::path&)> make;
  };
  const Odd kinds[] = {
      {"stuck", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"shadow", [this](const fs::path& p) { fs::create_symlink(s.root() / "outside/secret.txt", p); }},
  };
  std::vector<fs::path> odd;
  for (const auto& k : kinds) odd.push_back(user_fonts() / (k.name + "-early.ttf"));
  for (std::size_t i = 0; i < odd.size(); ++i) kinds[i].make(odd[i]);
  s.start();
  wait_for_scan();
  EXPECT_EQ(local_paths().size(), 5u);
  // The folder search passes over what is not a regular file; the link to
  // the secret is found and read, and holds no face.
  EXPECT_EQ(last_value(s.log(), "[initial_fonts_local] Number of local fonts: "), "6");
  EXPECT_TRUE(stored_catalogue().at((user_fonts() / "shadow-early.ttf").string()).at("info").as_array().empty());

  // Each after the start, followed by a real font that must show.
  for (const auto& k : kinds) {
    odd.push_back(user_fonts() / (k.name + "-late.otf"));
    k.make(odd.back());
    auto real = user_fonts() / ("After-" + k.name + ".otf");
    fs::copy_file(kFonts / "opentype/cantarell/Cantarell-Light.otf", real);
    EXPECT_TRUE(eventually([&] { return has(real); })) << k.name;
  }
  EXPECT_NE(s.log().find("[WatcherDirectories] Invalid font file cannot be parsed / not exist: " +
                         (user_fonts() / "zero-late.otf").string()),
            std::string::npos);

  // A FIFO where the previews are, which the route would otherwise accept.
  ASSERT_EQ(::mkfifo((s.root() / "pathSvg/stuck-family.svg").c_str(), 0644), 0);
  odd.push_back(s.root() / "pathSvg/stuck-family.svg");
  for (int round = 0; round < 3; ++round)
    for (const auto& path : odd) {
      auto f = fetch("/font-file?path=" + url_encode(path.string()));
      EXPECT_EQ(f.code, "400") << path;
      EXPECT_EQ(f.body, "") << path;
    }
  EXPECT_EQ(local_paths().size(), 8u);
}

// A small collection that declares 20,000 faces at one offset costs one face;
// one with more distinct faces than the limit is read up to it.
TEST_F(Catalogue, AHostileCollectionCostsWhatItHolds) {
  make_user_fonts();
  s.start();
  wait_for_scan();
  ASSERT_EQ(local_paths().size(), 5u);
  const long idle_kib = proc_kib(s.pid(), "VmRSS");
  ASSERT_GT(idle_kib, 0);
  std::vector<std::uint8_t> face;
  for (char c : read_file(kFonts / "opentype/cantarell/Cantarell-ExtraBold.otf")) face.push_back(std::uint8_t(c));

  // Written aside and moved in, so the watcher reports the whole file.
  auto place = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    auto staged = s.root() / name;
    write_file(staged, std::string(bytes.begin(), bytes.end()));
    fs::rename(staged, user_fonts() / name);
    return user_fonts() / name;
  };
  const auto start = std::chrono::steady_clock::now();
  const auto hostile = place("Hostile.ttc", fontdock::testing::collection_of(face, 20000, 1));
  EXPECT_TRUE(eventually([&] { return has(hostile); }));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long growth_kib = proc_kib(s.pid(), "VmHWM") - idle_kib;
  // Loose bounds: the file used to take minutes and half a gigabyte.
  EXPECT_LT(seconds, 10.0);
  EXPECT_LT(growth_kib, 200 * 1024);
  EXPECT_EQ(faces_of(hostile), 1u);

  const auto many = place("Many.ttc", fontdock::testing::collection_of(face, 300, 300));
  EXPECT_TRUE(eventually([&] { return has(many); }));
  EXPECT_EQ(faces_of(many), 256u);
  EXPECT_NE(s.log().find("WARN vellox_service_core::server::utils::get_font_info: [build_font_info] " + many.string() +
                         " holds more than 256 faces or named instances, the rest are not read"),
            std::string::npos);
}

TEST_F(Catalogue, FontFileServesCatalogueAndPreviewFilesOnly) {
  make_user_fonts();
  fs::copy_file(kFonts / "truetype/dejavu/DejaVuSerif.ttf", user_fonts() / "UPPER.TTF");
  fs::create_directories(s.root() / "elsewhere");
  fs::copy_file(kFonts / "truetype/dejavu/DejaVuSansMono.ttf", s.root() / "elsewhere/Mono.ttf");
  write_file(user_fonts() / "readme.txt", "not a font");
  s.start();

  std::string cover;
  for (const auto& face : local_fonts())
    if (face.at("path").as_string() == (system_fonts() / "DejaVuSans.ttf").string())
      cover = std::string(face.at("coverUrl").as_string());
  ASSERT_NE(cover.find("?style="), std::string::npos) << cover;
  std::string family_svg = cover.substr(0, cover.find("?style="));

  struct Served {
    std::string path;
    const char* type;
  };
  const Served served[] = {
      {(system_fonts() / "DejaVuSans.ttf").string(), "font/ttf"},
      {(user_fonts() / "UPPER.TTF").string(), "font/ttf"},
      {(user_fonts() / "Cantarell-Bold.otf").string(), "application/font-sfnt"},
      {(custom_fonts() / "Inter-roman.var.ttf").string(), "font/ttf"},
      {family_svg, "image/svg+xml"},
  };
  for (const auto& c : served) {
    auto f = fetch("/font-file?path=" + url_encode(c.path) + "&other=1");
    EXPECT_EQ(f.code, "200") << c.path;
    EXPECT_EQ(f.content_type, c.type) << c.path;
    EXPECT_EQ(f.body, read_file(c.path)) << c.path;
    EXPECT_NE(f.headers.find("x-sent: true"), std::string::npos);
    EXPECT_NE(f.headers.find("x-timestamp: "), std::string::npos);
  }

  fs::create_symlink("/etc/passwd", s.root() / "pathSvg/evil-family.svg");
  const std::string refused[] = {
      "/etc/passwd",
      (user_fonts() / "readme.txt").string(),
      (s.root() / "elsewhere/Mono.ttf").string(),
      (s.root() / "pathSvg/../fontsInfo/config.json").string(),
      (s.root() / "pathSvg/evil-family.svg").string(),
      (s.root() / "pathSvg").string(),
      (system_fonts() / "../Fonts/DejaVuSans.ttf").string(),
      (s.root() / "cacheFonts/cacheFontItems2.json").string(),
  };
  for (const auto& path : refused) {
    auto f = fetch("/font-file?path=" + url_encode(path));
    EXPECT_EQ(f.code, "400") << path;
    EXPECT_EQ(f.body, "") << path;
  }

  // a catalogue file deleted afterwards cannot be read
  fs::remove(user_fonts() / "Cantarell-Bold.otf");
  EXPECT_EQ(fetch("/font-file?path=" + url_encode((user_fonts() / "Cantarell-Bold.otf").string())).code, "400");

  auto missing = fetch("/font-file");
  EXPECT_EQ(missing.code, "400");
  EXPECT_EQ(missing.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `path`");
  auto twice = fetch("/font-file?path=a&path=b");
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `path`");
}

}  // namespace
}  // namespace fontdock::e2e
