// The folder watcher through the running service: a font folder that goes and
// comes back is followed by its path; changes made while the start-up scan
// holds the catalogue, or lost to an overflow of the kernel's queue, are all
// in the catalogue soon after.
#include <boost/json.hpp>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "tests/src/service.hpp"

namespace fontdock::e2e {
namespace {

namespace json = boost::json;

const fs::path kFonts = "/usr/share/fonts";

// Waits for a condition that a working service reaches in well under a second;
// the limit is only there to end a broken run.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Polls until the condition holds or the time is up.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

const std::string kScanSaved = "[save_fonts_local] fontInfo.json saved to local file successfully";

// Every packaged font, linked into the folder over and over: a first start
// reads and draws each, which takes a while.
std::vector<fs::path> link_fonts(const fs::path& folder, int count) {
  std::vector<fs::path> packaged;
  for (const auto& e : fs::recursive_directory_iterator(kFonts))
    if (e.is_regular_file()) packaged.push_back(e.path());
  std::sort(packaged.begin(), packaged.end());
  fs::create_directories(folder);
  std::vector<fs::path> out;
  for (int i = 0; i < count; ++i) {
    const auto& from = packaged[static_cast<std::size_t>(i) % packaged.size()];
    out.push_back(folder / fmt::format("{:04}-{}", i, from.filename().string()));
    fs::create_symlink(from, out.back());
  }
  return out;
}

// The font files in the folder and below, as the catalogue names them.
std::set<std::string> fonts_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    auto ext = e.path().extension();
    if (ext == ".ttf" || ext == ".otf" || ext == ".ttc") out.insert(e.path().string());
  }
  return out;
}

// A path as the log's debug form shows it.
std::string quote_debug(const std::string& path) { return "\"" + path + "\""; }

// Until every thread of the process has stopped.
bool stopped(pid_t pid) {
  return within(std::chrono::seconds(20), [&] {
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& t : fs::directory_iterator(tasks)) {
      auto stat = read_file(t.path() / "stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos || stat.substr(close + 2, 1) != "T") return false;
    }
    return true;
  });
}

std::string difference(const std::set<std::string>& want, const std::set<std::string>& got) {
  std::string out;
  for (const auto& p : want)
    if (!got.count(p)) out += "missing " + p + "\n";
  for (const auto& p : got)
    if (!want.count(p)) out += "extra " + p + "\n";
  return out;
}

std::set<std::string> local_paths(const Service& s) {
  std::set<std::string> out;
  auto r = sh("curl -s " + quote(s.http("/local-fonts")));
  json::value faces = json::parse(r.out);
  for (const auto& face : faces.as_array()) out.insert(std::string(face.at("path").as_string()));
  return out;
}

TEST(FolderWatch, AUserFontFolderDeletedAndMadeAgainIsFollowed) {
  Service s;
  // The data root beside the user's font folder, not above it, so that only
  // the font folder's own registration can see it come back.
  s.set_workdir(s.mac_home() / "Applications/fontdock/bin");
  auto fonts = s.mac_home() / "Library/Fonts";
  fs::create_directories(fonts);
  fs::copy_file(kFonts / "opentype/cantarell/Cantarell-Regular.otf", fonts / "Cantarell-Regular.otf");
  s.start();
  ASSERT_TRUE(eventually([&] { return local_paths(s).count((fonts / "Cantarell-Regular.otf").string()) > 0; }))
      << s.log();

  fs::remove_all(fonts);
  fs::create_directory(fonts);
  auto fresh = fonts / "Cantarell-Bold.otf";
  fs::copy_file(kFonts / "opentype/cantarell/Cantarell-Bold.otf", fresh);
  EXPECT_TRUE(eventually([&] {
    auto paths = local_paths(s);
    return paths.count(fresh.string()) > 0 && paths.count((fonts / "Cantarell-Regular.otf").string()) == 0;
  })) << s.log();
  EXPECT_NE(s.log().find("[WatcherDirectories] Adding to fonts_local_map: " + fresh.string()), std::string::npos);
  // the route found the folder watched all along
  EXPECT_EQ(s.log().find("[local_fonts] Directories not being watched"), std::string::npos);
}

}  // namespace
}  // namespace fontdock::e2e

namespace fontdock::e2e {
namespace {

// The first scan holds the catalogue for seconds while it writes preview
// after preview; fonts copied in and removed meanwhile are all listed right
// soon after it ends.
TEST(FolderWatch, FontsAddedAndRemovedDuringTheFirstScanAreListedWhenItEnds) {
  Service s;
  // In the home folder, as an installed app's folder is: the service finds
  // its user without asking a shell for each file.
  s.set_workdir(s.mac_home() / "Applications/fontdock/bin");
  auto fonts = s.mac_home() / "Library/Fonts";
  auto present = link_fonts(fonts / "present", 2640);
  fs::create_directories(fonts / "added");
  // As soon as the folders are watched (the data root is the last): the scan
  // has only begun.
  s.launch();
  const std::string watched = "[WatcherDirectories] Successfully watching path: " + quote_debug(s.workdir().parent_path().string());
  ASSERT_TRUE(within(std::chrono::minutes(1), [&] { return s.log().find(watched) != std::string::npos; })) << s.log();
  const std::vector<fs::path> small = {kFonts / "opentype/cantarell/Cantarell-Regular.otf",
                                       kFonts / "opentype/cantarell/Cantarell-Bold.otf",
                                       kFonts / "truetype/dejavu/DejaVuSansMono.ttf"};
  // Spread out as a user's copy would be, so that they also come once the
  // previews written meanwhile have filled the kernel's queue.
  for (int i = 0; i < 150; ++i) {
    const auto& from = small[static_cast<std::size_t>(i) % small.size()];
    fs::copy_file(from, fonts / "added" / fmt::format("{:03}-{}", i, from.filename().string()));
    fs::remove(present[static_cast<std::size_t>(i) * 17]);
    if (i == 0) {
      ASSERT_EQ(s.log().find(kScanSaved), std::string::npos) << "the scan was over before the changes began";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  ASSERT_TRUE(within(std::chrono::minutes(3), [&] { return s.log().find(kScanSaved) != std::string::npos; }));
  const auto want = fonts_in(fonts);
  std::set<std::string> got;
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return (got = local_paths(s)) == want; }))
      << difference(want, got);
}

// An overflow of the kernel's queue, forced by stopping the service while a
// flood of changes comes in: the fonts added, removed and changed after the
// flood, and an uploaded file removed, raise no event that reaches it, yet the
// catalogue and the upload cache follow them.
TEST(FolderWatch, ChangesLostToAQueueOverflowAreFoundByLookingAgain) {
  Service s;
  auto fonts = s.mac_home() / "Library/Fonts";
  fs::create_directories(fonts / "flood");
  fs::copy_file(kFonts / "opentype/cantarell/Cantarell-Regular.otf", fonts / "Cantarell-Regular.otf");
  fs::copy_file(kFonts / "opentype/cantarell/Cantarell-Thin.otf", fonts / "Changed.otf");
  fs::copy_file(kFonts / "opentype/cantarell/Cantarell-Light.otf", fonts / "Removed.otf");
  s.start();
  ASSERT_TRUE(eventually([&] { return local_paths(s).size() == 3; })) << s.log();
  auto uploaded = sh("curl -s -F " + quote("font=@" + (kFonts / "opentype/cantarell/Cantarell-Bold.otf").string()) +
                     " -F key=k1 " + quote(s.http("/upload-font")));
  auto cached = json::parse(sh("curl -s " + quote(s.http("/cache-fonts"))).out).as_array();
  ASSERT_EQ(cached.size(), 1u) << uploaded.out;
  const std::string upload_file(cached[0].at("filePath").as_string());

  int queue = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
  ASSERT_EQ(::kill(s.pid(), SIGSTOP), 0);
  ASSERT_TRUE(stopped(s.pid()));
  // two events a file: created, written
  for (int i = 0; i < queue / 2 + 100; ++i) std::ofstream(fonts / "flood" / fmt::format("note-{:05}.txt", i)) << i;
  fs::copy_file(kFonts / "truetype/dejavu/DejaVuSans.ttf", fonts / "DejaVuSans.ttf");
  fs::create_directories(fonts / "new");
  fs::copy_file(kFonts / "opentype/cantarell/Cantarell-Bold.otf", fonts / "new/Cantarell-Bold.otf");
  fs::remove(fonts / "Removed.otf");
  fs::copy_file(kFonts / "opentype/cantarell/Cantarell-ExtraBold.otf", fonts / "Changed.otf",
                fs::copy_options::overwrite_existing);
  ASSERT_TRUE(fs::remove(upload_file));
  ASSERT_EQ(::kill(s.pid(), SIGCONT), 0);

  const auto want = fonts_in(fonts);
  std::set<std::string> got;
  EXPECT_TRUE(eventually([&] { return (got = local_paths(s)) == want; })) << difference(want, got) << s.log();
  auto faces = json::parse(sh("curl -s " + quote(s.http("/local-fonts"))).out).as_array();
  for (const auto& face : faces)
    if (face.at("path").as_string() == (fonts / "Changed.otf").string()) {
      EXPECT_EQ(face.at("style").as_string(), "Extra Bold");
    }
  EXPECT_TRUE(eventually([&] { return sh("curl -s " + quote(s.http("/cache-fonts"))).out == "[]"; }));
  auto log = s.log();
  EXPECT_NE(log.find("[WatcherDirectories] Too many changes at once, some were not reported"), std::string::npos);
  EXPECT_NE(log.find("[WatcherDirectories] Changes may have been missed, looking through the watched folders"),
            std::string::npos);
}

}  // namespace
}  // namespace fontdock::e2e
