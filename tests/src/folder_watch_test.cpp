// The folder watcher through the running service: a font folder that goes and
// comes back is followed by its path; changes made while the start-up scan
// holds the catalogue, or lost to an overflow of the kernel's queue, are all
// in the catalogue soon after.
#include <boost/json.hpp>
#include <fmt/format.h>
#include <signal.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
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

// Makes the changes while the service is stopped, behind a flood of other
// changes that overflows the kernel's queue: none of them reaches it as an
// event. `flood` is a folder watched since the start.
void change_unseen(const Service& s, const fs::path& flood, const std::function<void()>& changes) {
  static int round = 0;
  ++round;
  int queue = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
  ASSERT_EQ(::kill(s.pid(), SIGSTOP), 0);
  ASSERT_TRUE(stopped(s.pid()));
  // two events a file: created, written
  for (int i = 0; i < queue / 2 + 100; ++i) std::ofstream(flood / fmt::format("note-{}-{:05}.txt", round, i)) << i;
  changes();
  ASSERT_EQ(::kill(s.pid(), SIGCONT), 0);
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

  change_unseen(s, fonts / "flood", [&] {
    fs::copy_file(kFonts / "truetype/dejavu/DejaVuSans.ttf", fonts / "DejaVuSans.ttf");
    fs::create_directories(fonts / "new");
    fs::copy_file(kFonts / "opentype/cantarell/Cantarell-Bold.otf", fonts / "new/Cantarell-Bold.otf");
    fs::remove(fonts / "Removed.otf");
    fs::copy_file(kFonts / "opentype/cantarell/Cantarell-ExtraBold.otf", fonts / "Changed.otf",
                  fs::copy_options::overwrite_existing);
    ASSERT_TRUE(fs::remove(upload_file));
  });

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


// Three fonts of one face each, as a client's folder might hold.
const std::vector<std::string> kBrand = {"Cantarell-Regular.otf", "Cantarell-Bold.otf", "Cantarell-Light.otf"};

void make_brand(const fs::path& folder) {
  fs::create_directories(folder);
  for (const auto& name : kBrand) fs::copy_file(kFonts / "opentype/cantarell" / name, folder / name);
}

// How often /local-fonts lists each path (each font here has one face).
std::map<std::string, int> listed(const Service& s) {
  std::map<std::string, int> out;
  auto faces = json::parse(sh("curl -s " + quote(s.http("/local-fonts"))).out);
  for (const auto& face : faces.as_array()) ++out[std::string(face.at("path").as_string())];
  return out;
}

// Each font file in the folders once, as /local-fonts should list them.
std::map<std::string, int> each_once(const std::vector<fs::path>& folders) {
  std::map<std::string, int> out;
  for (const auto& f : folders)
    if (fs::exists(f))
      for (const auto& p : fonts_in(f)) out[p] = 1;
  return out;
}

std::string difference(const std::map<std::string, int>& want, const std::map<std::string, int>& got) {
  std::string out;
  for (const auto& [p, n] : want)
    if (!got.count(p)) out += "missing " + p + "\n";
  for (const auto& [p, n] : got)
    if (!want.count(p)) out += "extra " + p + "\n";
    else if (n != 1) out += fmt::format("listed {} times {}\n", n, p);
  return out;
}

// A folder a user renames, moves or deletes: within a few seconds the
// catalogue holds nothing under its old path and each font under its new one,
// once; a move is one line for the folder, not an error for each font.
TEST(FolderWatch, AFolderThatIsRenamedMovedOrRemovedIsFollowed) {
  struct Case {
    std::string name;
    std::string made;  // under the user's font folder
    std::string moved_to;  // under the Mac root; empty when removed
  };
  const std::vector<Case> cases = {
      {"renamed in place", "Brand", "Users/alice/Library/Fonts/Brand-2024"},
      {"moved to another watched folder", "Project", "Library/Fonts/Project"},
      {"moved out of the watched folders", "Archive", "Outside/Archive"},
      {"its parent moved out", "Client/Brand", "Outside/Client"},
      {"removed", "Old", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    s.set_workdir(s.mac_home() / "Applications/fontdock/bin");
    const auto user = s.mac_home() / "Library/Fonts";
    const auto shared = s.root() / "mac/Library/Fonts";  // the other watched folder
    fs::create_directories(shared);
    fs::create_directories(user);
    fs::create_directories(s.root() / "mac/Outside");  // watched by nobody
    s.start();
    make_brand(user / c.made);
    auto want = each_once({user, shared});
    std::map<std::string, int> got;
    ASSERT_TRUE(eventually([&] { return (got = listed(s)) == want; })) << difference(want, got);

    // the folder that moves: the one made, or its parent
    const auto from = user / fs::path(c.made).begin()->string();
    if (c.moved_to.empty())
      fs::remove_all(from);
    else
      fs::rename(from, s.root() / "mac" / c.moved_to);
    want = each_once({user, shared});
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return (got = listed(s)) == want; }))
        << difference(want, got) << s.log();
    if (c.moved_to.empty()) continue;
    auto log = s.log();
    EXPECT_EQ(log.find("[WatcherDirectories] Invalid font file cannot be parsed / not exist: " + user.string()),
              std::string::npos);
    EXPECT_NE(log.find("[WatcherDirectories] Folder looked through: " + quote_debug(from.string()) +
                       ", 0 new or changed, 3 gone"),
              std::string::npos)
        << log;
    if (c.moved_to.find("Fonts") != std::string::npos) {
      EXPECT_NE(log.find("[WatcherDirectories] Folder looked through: " +
                         quote_debug((s.root() / "mac" / c.moved_to).string()) + ", 3 new or changed, 0 gone"),
                std::string::npos);
    }
  }
}

// Folders made or renamed while changes were lost: after the look through
// the folders, changes in them are followed like any other.
TEST(FolderWatch, FoldersMadeOrRenamedWhileChangesWereLostAreFollowedAfterwards) {
  Service s;
  s.set_workdir(s.mac_home() / "Applications/fontdock/bin");
  const auto fonts = s.mac_home() / "Library/Fonts";
  make_brand(fonts / "Old");
  fs::create_directories(fonts / "flood");
  s.start();
  auto want = each_once({fonts});
  std::map<std::string, int> got;
  ASSERT_TRUE(eventually([&] { return (got = listed(s)) == want; })) << difference(want, got);

  change_unseen(s, fonts / "flood", [&] {
    make_brand(fonts / "Made");
    fs::rename(fonts / "Old", fonts / "Renamed");
  });
  want = each_once({fonts});
  ASSERT_TRUE(eventually([&] { return (got = listed(s)) == want; })) << difference(want, got) << s.log();

  for (const auto& folder : {fonts / "Made", fonts / "Renamed"}) {
    fs::copy_file(kFonts / "opentype/cantarell/Cantarell-Thin.otf", folder / "Later.otf");
    fs::remove(folder / kBrand[0]);
  }
  want = each_once({fonts});
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return (got = listed(s)) == want; }))
      << difference(want, got) << s.log();
}

// The user's font folder is a link: a font added through it and the look
// through the folders after lost changes name it alike, so it is listed once.
TEST(FolderWatch, ALinkedFontFolderListsEachFontOnce) {
  Service s;
  s.set_workdir(s.mac_home() / "Applications/fontdock/bin");
  const auto fonts = s.mac_home() / "Library/Fonts";
  const auto real = s.root() / "synced/Fonts";
  make_brand(real);
  fs::create_directories(real / "flood");
  fs::create_directories(fonts.parent_path());
  fs::create_directory_symlink(real, fonts);
  s.start();
  auto want = each_once({fonts});
  std::map<std::string, int> got;
  ASSERT_TRUE(eventually([&] { return (got = listed(s)) == want; })) << difference(want, got);

  fs::copy_file(kFonts / "opentype/cantarell/Cantarell-Thin.otf", fonts / "Added.otf");
  want = each_once({fonts});
  EXPECT_TRUE(eventually([&] { return (got = listed(s)) == want; })) << difference(want, got);
  change_unseen(s, fonts / "flood", [] {});
  ASSERT_TRUE(eventually([&] {
    return s.log().find("[WatcherDirectories] Folders looked through:") != std::string::npos;
  })) << s.log();
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return (got = listed(s)) == want; }))
      << difference(want, got) << s.log();
}

// The bytes with every "Cantarell" made "Kantarell": the same size, another family.
std::string renamed_family(const fs::path& font) {
  std::string bytes = read_file(font);
  auto swap_all = [&](const std::string& from, const std::string& to) {
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()))
      bytes.replace(at, from.size(), to);
  };
  swap_all("Cantarell", "Kantarell");
  swap_all(std::string("\0C\0a\0n\0t", 9), std::string("\0K\0a\0n\0t", 9));
  return bytes;
}

std::string family_of(const Service& s, const fs::path& font) {
  auto faces = json::parse(sh("curl -s " + quote(s.http("/local-fonts"))).out);
  for (const auto& face : faces.as_array())
    if (face.at("path").as_string() == font.string()) return std::string(face.at("family").as_string());
  return {};
}

// A file rewritten in place with its size and modification time as before,
// as some sync tools do, is read again by the look after lost changes: its
// status change time tells.
TEST(FolderWatch, ARewriteThatPutsTheTimeBackIsReadAgainAfterLostChanges) {
  Service s;
  s.set_workdir(s.mac_home() / "Applications/fontdock/bin");
  const auto fonts = s.mac_home() / "Library/Fonts";
  make_brand(fonts);
  fs::create_directories(fonts / "flood");
  const auto font = fonts / kBrand[0];
  const std::string other = renamed_family(font);
  ASSERT_EQ(other.size(), fs::file_size(font));
  s.start();
  ASSERT_TRUE(eventually([&] { return family_of(s, font) == "Cantarell"; })) << s.log();

  change_unseen(s, fonts / "flood", [&] {
    struct stat before {};
    ASSERT_EQ(::stat(font.c_str(), &before), 0);
    std::ofstream(font, std::ios::binary | std::ios::trunc) << other;
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, font.c_str(), times, 0), 0);
  });
  EXPECT_TRUE(eventually([&] { return family_of(s, font) == "Kantarell"; })) << s.log();
}

// One face as /local-fonts lists it: its path and PostScript name, with how
// often it is listed.
using Listing = std::map<std::pair<std::string, std::string>, int>;

Listing listing_of(const Service& s) {
  Listing out;
  auto faces = json::parse(sh("curl -s " + quote(s.http("/local-fonts"))).out);
  for (const auto& face : faces.as_array())
    ++out[{std::string(face.at("path").as_string()), std::string(face.at("postscriptName").as_string())}];
  return out;
}

std::string difference(const Listing& want, const Listing& got) {
  std::string out;
  for (const auto& [face, n] : want)
    if (got.count(face) == 0) out += fmt::format("missing {} ({})\n", face.first, face.second);
    else if (got.at(face) != n) out += fmt::format("listed {} times, not {}: {}\n", got.at(face), n, face.first);
  for (const auto& [face, n] : got)
    if (want.count(face) == 0) out += fmt::format("extra {} ({}) x{}\n", face.first, face.second, n);
  return out;
}

// The data root of a service run from its Mac home, as an installed app is.
fs::path data_root(const Service& s) { return s.workdir().parent_path(); }

// What a restart of fontdock would list on the same tree: another fontdock
// on the same Mac tree and configuration, in a data root of its own.
Listing restart_listing(const Service& s) {
  static int n = 0;
  Service again;
  again.setenv("FONTDOCK_MAC_ROOT", (s.root() / "mac").string());
  const fs::path root = s.mac_home() / fmt::format("Applications/restart-{}", n++);
  again.set_workdir(root / "bin");
  if (fs::exists(data_root(s) / "fontsInfo/config.json")) {
    fs::create_directories(root / "fontsInfo");
    fs::copy_file(data_root(s) / "fontsInfo/config.json", root / "fontsInfo/config.json");
  }
  again.start();
  Listing out = listing_of(again);  // waits for its start-up scan
  again.stop();
  fs::remove_all(root);
  return out;
}

// The running service's listing, polled from the moment it is made, so that
// how long it took to match another can be told afterwards.
class ListingPoll {
 public:
  explicit ListingPoll(const Service& s) : s_(s), thread_([this] { run(); }) {}
  ~ListingPoll() {
    stop_ = true;
    thread_.join();
  }

  // The seconds from which the listing has equalled `want`, once it has for
  // a second, or nothing once the limit has passed without; and the last
  // listing taken.
  std::pair<std::optional<double>, Listing> settled_on(const Listing& want, std::chrono::seconds limit) {
    const double latest = static_cast<double>(limit.count());
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        std::optional<double> since;
        for (const auto& [at, seen] : seen_)
          if (seen != want) since.reset();
          else if (!since) since = at;
        if (!seen_.empty()) {
          const double last = seen_.back().first;
          if (since && last - *since >= 1.0) return {since, seen_.back().second};
          if (last > latest + 1.0 && (!since || *since > latest)) return {std::nullopt, seen_.back().second};
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  void run() {
    const auto start = std::chrono::steady_clock::now();
    while (!stop_) {
      Listing now = listing_of(s_);
      const std::chrono::duration<double> at = std::chrono::steady_clock::now() - start;
      {
        std::lock_guard lock(mutex_);
        seen_.emplace_back(at.count(), std::move(now));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  const Service& s_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<double, Listing>> seen_;
  std::thread thread_;
};

// A copy of a packaged font, with the folders it needs.
void put(const fs::path& path, const std::string& packaged) {
  fs::create_directories(path.parent_path());
  fs::copy_file(kFonts / packaged, path, fs::copy_options::overwrite_existing);
}

const std::string kRegular = "opentype/cantarell/Cantarell-Regular.otf";
const std::string kBold = "opentype/cantarell/Cantarell-Bold.otf";
const std::string kLight = "opentype/cantarell/Cantarell-Light.otf";
const std::string kSans = "truetype/dejavu/DejaVuSans.ttf";

// Points a link elsewhere in one step, as `ln -sfn` does.
void repoint(const fs::path& link, const fs::path& target) {
  const fs::path fresh = link.string() + ".new";
  fs::create_directory_symlink(target, fresh);
  fs::rename(fresh, link);
}

// Changes of the font folders that links take part in, as users make them.
// After each step the running service lists within 5 seconds what a restart
// on the same tree lists, one entry per face under the same path, and serves
// each listed file's own bytes.
TEST(FolderWatch, WhileRunningTheCatalogueListsWhatARestartWould) {
  struct Step {
    std::string what;
    std::function<void(const Service&)> make;
  };
  struct Scenario {
    std::string name;
    std::function<void(const Service&)> before;  // the tree at start
    std::vector<Step> steps;
    std::vector<std::string> custom = {};  // custom folders, under the Mac home
  };
  auto user = [](const Service& s) { return s.mac_home() / "Library/Fonts"; };
  auto home = [](const Service& s) { return s.mac_home(); };
  const std::vector<Scenario> scenarios = {
      {"a user font folder moved into a synced folder and replaced by a link",
       [&](const Service& s) {
         put(user(s) / "Cantarell-Bold.otf", kBold);
         put(user(s) / "Brand/Cantarell-Regular.otf", kRegular);
       },
       {{"moved into the synced folder",
         [&](const Service& s) {
           fs::create_directories(home(s) / "Sync");
           fs::rename(user(s), home(s) / "Sync/Fonts");
         }},
        {"a link to it in its place",
         [&](const Service& s) { fs::create_directory_symlink(home(s) / "Sync/Fonts", user(s)); }},
        {"a font added to the synced folder", [&](const Service& s) { put(home(s) / "Sync/Fonts/Light.otf", kLight); }}}},
      {"a user font folder that is a link at start, replaced by a folder again",
       [&](const Service& s) {
         put(home(s) / "Sync/Fonts/Cantarell-Bold.otf", kBold);
         put(home(s) / "Sync/Fonts/Brand/Cantarell-Regular.otf", kRegular);
         fs::create_directories(user(s).parent_path());
         fs::create_directory_symlink(home(s) / "Sync/Fonts", user(s));
       },
       {{"the link replaced by a folder of its own",
         [&](const Service& s) {
           fs::remove(user(s));
           put(user(s) / "Cantarell-Bold.otf", kSans);  // another font under a name listed before
           put(user(s) / "Own.otf", kLight);
         }}}},
      {"a custom folder that is a link, pointed at another folder",
       [&](const Service& s) {
         put(home(s) / "Clients/A/Brand.otf", kRegular);
         put(home(s) / "Clients/A/OnlyA.otf", kBold);
         put(home(s) / "Clients/B/Brand.otf", kSans);
         fs::create_directory_symlink(home(s) / "Clients/A", home(s) / "Current");
       },
       {{"pointed at another folder", [&](const Service& s) { repoint(home(s) / "Current", home(s) / "Clients/B"); }},
        {"and back", [&](const Service& s) { repoint(home(s) / "Current", home(s) / "Clients/A"); }}},
       {"Current"}},
      {"links inside a watched folder",
       [&](const Service& s) {
         put(home(s) / "Shared/Cantarell-Regular.otf", kRegular);
         put(home(s) / "Shared/Deeper/Cantarell-Bold.otf", kBold);
         fs::create_directories(user(s) / "Sub");
         fs::create_directory_symlink(home(s) / "Shared", user(s) / "Linked");
       },
       {{"a second link to the linked folder",
         [&](const Service& s) { fs::create_directory_symlink(home(s) / "Shared", user(s) / "Again"); }},
        {"a link loop", [&](const Service& s) { fs::create_directory_symlink("..", user(s) / "Sub/Up"); }},
        {"fonts added behind the link",
         [&](const Service& s) {
           put(home(s) / "Shared/Light.otf", kLight);
           put(home(s) / "Shared/Deeper/New/Sans.ttf", kSans);
         }},
        {"the first link removed", [&](const Service& s) { fs::remove(user(s) / "Again"); }},
        {"the links' target removed", [&](const Service& s) { fs::remove_all(home(s) / "Shared"); }}}},
      {"a font moved ten folders deep",
       [&](const Service& s) {
         put(user(s) / "Cantarell-Bold.otf", kBold);
         fs::create_directories(user(s) / "1/2/3/4/5/6/7/8/9/10");
       },
       {{"ten deep", [&](const Service& s) {
           fs::rename(user(s) / "Cantarell-Bold.otf", user(s) / "1/2/3/4/5/6/7/8/9/10/Cantarell-Bold.otf");
         }},
        {"back to nine", [&](const Service& s) {
           fs::rename(user(s) / "1/2/3/4/5/6/7/8/9/10/Cantarell-Bold.otf",
                      user(s) / "1/2/3/4/5/6/7/8/9/Cantarell-Bold.otf");
         }}}},
      {"a folder whose name is not UTF-8, listed at start",
       [&](const Service& s) {
         put(user(s) / "Cantarell-Bold.otf", kBold);
         put(user(s) / "Brand-\xff\xfe" / "Cantarell-Regular.otf", kRegular);
       },
       {{"removed", [&](const Service& s) { fs::remove_all(user(s) / "Brand-\xff\xfe"); }}}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    Service s;
    s.set_workdir(s.mac_home() / "Applications/fontdock/bin");
    sc.before(s);
    std::string custom;
    for (const auto& c : sc.custom)
      custom += fmt::format("{}{{\"path\":\"{}\",\"tag\":\"custom\"}}", custom.empty() ? "" : ",",
                            (s.mac_home() / c).string());
    write_file(data_root(s) / "fontsInfo/config.json",
               "{\"cache_version\":\"1.0.5\",\"custom_paths\":[" + custom +
                   "],\"font_cache_count\":20,\"font_cache_size\":1073741824,\"upload_limit_size\":104857600}");
    s.start();
    const Listing at_start = listing_of(s);
    ASSERT_FALSE(at_start.empty());
    ASSERT_EQ(at_start, restart_listing(s)) << difference(restart_listing(s), at_start);
    for (const auto& step : sc.steps) {
      SCOPED_TRACE(step.what);
      step.make(s);
      ListingPoll poll(s);
      const Listing want = restart_listing(s);
      auto [after, last] = poll.settled_on(want, std::chrono::seconds(5));
      EXPECT_TRUE(after) << difference(want, last);
      if (!after) continue;
      EXPECT_LE(*after, 5.0);
      // Every listed file, its own bytes.
      for (const auto& [face, n] : want) {
        EXPECT_EQ(n, 1) << face.first;
        if (!fs::is_regular_file(face.first)) continue;  // a name that is not UTF-8 cannot be asked for
        EXPECT_TRUE(sh("curl -s " + quote(s.http("/font-file?path=" + url_encode(face.first)))).out ==
                    read_file(face.first))
            << "other bytes served for " << face.first;
      }
    }
  }
}

// While the catalogue has not yet read a replaced file again (the event loop
// is busy reading a thousand new fonts), /font-file does not serve the new
// bytes for the face read before: it answers as for a path it does not know.
TEST(FolderWatch, AReplacedFileIsNotServedForTheFaceReadBefore) {
  Service s;
  s.set_workdir(s.mac_home() / "Applications/fontdock/bin");
  const auto fonts = s.mac_home() / "Library/Fonts";
  const auto brand = fonts / "Brand.otf";
  put(brand, kRegular);
  s.start();
  auto face_at = [&](const fs::path& path) {
    for (const auto& [face, n] : listing_of(s))
      if (face.first == path.string()) return face.second;
    return std::string();
  };
  const std::string old_face = face_at(brand);
  ASSERT_FALSE(old_face.empty());

  link_fonts(fonts / "flood", 1000);
  // Replaced as a sync tool does: another file renamed over it.
  put(fonts / ".Brand.otf.part", kSans);
  fs::rename(fonts / ".Brand.otf.part", brand);
  const std::string bytes = read_file(brand);
  int while_old = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string before = face_at(brand);
    auto got = sh("curl -s -w '\\n%{http_code}' " + quote(s.http("/font-file?path=" + url_encode(brand.string())))).out;
    const std::string after = face_at(brand);
    if (before != after) continue;
    const std::string code = got.substr(got.rfind('\n') + 1);
    got.resize(got.rfind('\n'));
    if (before == old_face) {
      ++while_old;
      EXPECT_EQ(code, "400");
      EXPECT_FALSE(got == bytes) << "the new bytes served for the face read before";
    } else {
      EXPECT_EQ(code, "200");
      EXPECT_TRUE(got == bytes) << "other bytes served for the face read now";
      break;
    }
  }
  EXPECT_GT(while_old, 0) << "the catalogue read the file again before it was asked for";
  EXPECT_NE(face_at(brand), old_face);
}

// inotify's watches on this process's user, from its descriptors.
int watches_of(pid_t pid) {
  int n = 0;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& fd : fs::directory_iterator(fds)) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec).string() != "anon_inode:inotify") continue;
    std::istringstream info(read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + fd.path().filename().string()));
    for (std::string line; std::getline(info, line);) n += line.rfind("inotify wd:", 0) == 0;
  }
  return n;
}

// The limit of watches in the user namespace that fontdock runs in.
bool set_watch_limit(pid_t pid, int limit) {
  return sh(fmt::format("nsenter -U -t {} sh -c 'echo {} > /proc/sys/user/max_inotify_watches'", pid, limit))
             .status == 0;
}

// How many folders the WARN lines about the watch limit name, counting a
// line for several by the number it gives.
int folders_warned(const std::string& log) {
  int n = 0;
  const std::string line = "[WatcherDirectories] Cannot watch ";
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
    const auto rest = log.substr(at + line.size(), 20);
    n += rest.front() == '"' ? 1 : std::stoi(rest);
  }
  return n;
}

// Watches run out (a low limit in a user namespace of its own): each folder
// that cannot be watched is named once, with the limit to raise, and its
// fonts show all the same as a restart would list them, within the time the
// README states; once the limit is raised, the folders are watched.
TEST(FolderWatch, WhenWatchesRunOutEachFolderIsNamedOnceAndItsFontsStillShow) {
  if (sh("unshare -Ur true").status != 0) GTEST_SKIP() << "no user namespaces here";
  Service s;
  s.set_workdir(s.mac_home() / "Applications/fontdock/bin");
  const auto fonts = s.mac_home() / "Library/Fonts";
  make_brand(fonts);
  s.wrap({"unshare", "-Ur"});
  s.start();
  auto want = each_once({fonts});
  std::map<std::string, int> got;
  ASSERT_TRUE(eventually([&] { return (got = listed(s)) == want; })) << difference(want, got);

  const int used = watches_of(s.pid());
  ASSERT_GT(used, 0);
  ASSERT_TRUE(set_watch_limit(s.pid(), used));
  const auto made = std::chrono::steady_clock::now();
  std::vector<fs::path> unwatched;
  for (int i = 0; i < 20; ++i) fs::create_directories(unwatched.emplace_back(fonts / fmt::format("Unwatched-{:02}", i)));
  ASSERT_TRUE(eventually([&] { return folders_warned(s.log()) == 20; })) << s.log();
  EXPECT_NE(s.log().find("[WatcherDirectories] Cannot watch \"" + unwatched[0].string() +
                         "\": the limit of inotify watches is reached (/proc/sys/user/max_inotify_watches)"),
            std::string::npos);

  // As the README says: within 5 seconds, as a restart would list them.
  for (const auto& change : std::vector<std::function<void()>>{
           [&] { put(unwatched[7] / "Late.otf", kLight); },
           [&] { put(unwatched[7] / "Late.otf", kBold); },  // rewritten in place
           [&] { fs::remove(unwatched[7] / "Late.otf"); }}) {
    change();
    ListingPoll poll(s);
    const Listing now = restart_listing(s);
    auto [after, last] = poll.settled_on(now, std::chrono::seconds(5));
    EXPECT_TRUE(after) << difference(now, last);
  }
  // Named once over 20 seconds, not again at every look.
  std::this_thread::sleep_until(made + std::chrono::seconds(20));
  EXPECT_EQ(folders_warned(s.log()), 20);

  ASSERT_TRUE(set_watch_limit(s.pid(), used + 100));
  EXPECT_TRUE(eventually([&] { return watches_of(s.pid()) >= used + 20; }));
  EXPECT_TRUE(eventually([&] {
    return s.log().find("[WatcherDirectories] Watching 20 folders now that watches are free") != std::string::npos ||
           s.log().find("[WatcherDirectories] Watching \"" + unwatched[0].string() + "\" now that watches are free") !=
               std::string::npos;
  }));
}

}  // namespace
}  // namespace fontdock::e2e
