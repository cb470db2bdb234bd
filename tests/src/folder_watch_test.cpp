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
#include <functional>
#include <map>
#include <set>
#include <sstream>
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

// Watches run out (a low limit in a user namespace of its own): the folder
// that cannot be watched is named with the limit to raise, and its fonts
// show all the same within the time the README states; once the limit is
// raised, the folder is watched.
TEST(FolderWatch, WhenWatchesRunOutAFolderIsNamedAndItsFontsStillShow) {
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
  const auto unwatched = fonts / "Unwatched";
  fs::create_directories(unwatched);
  const std::string warned = "[WatcherDirectories] Cannot watch " + quote_debug(unwatched.string()) +
                             ": the limit of inotify watches is reached (/proc/sys/fs/inotify/max_user_watches)";
  ASSERT_TRUE(eventually([&] { return s.log().find(warned) != std::string::npos; })) << s.log();

  // As the README says: within 5 seconds.
  fs::copy_file(kFonts / "opentype/cantarell/Cantarell-Thin.otf", unwatched / "Late.otf");
  want = each_once({fonts});
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return (got = listed(s)) == want; }))
      << difference(want, got) << s.log();
  fs::remove(unwatched / "Late.otf");
  want = each_once({fonts});
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return (got = listed(s)) == want; }))
      << difference(want, got) << s.log();

  ASSERT_TRUE(set_watch_limit(s.pid(), used + 100));
  EXPECT_TRUE(eventually([&] { return watches_of(s.pid()) > used; }));
  EXPECT_NE(s.log().find("[WatcherDirectories] Watching " + quote_debug(unwatched.string()) +
                         " now that watches are free"),
            std::string::npos);
}

}  // namespace
}  // namespace fontdock::e2e
