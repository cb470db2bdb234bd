#include "server/context/watcher_directories.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "tests/server/mac_tree.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace fontdock::context;
using fontdock::utils::DirectoryGroup;

namespace {

// Runs the watcher's executor and, once started, takes every event into a list.
class WatchRig {
 public:
  WatchRig() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    watcher = std::make_unique<WatcherDirectories>(io_.get_executor());
  }
  ~WatchRig() {
    watcher.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  void start_receiving() {
    auto rx = receiver ? std::move(receiver) : watcher->take_receiver();
    asio::co_spawn(
        io_,
        [this, rx = std::move(*rx)]() mutable -> asio::awaitable<void> {
          while (auto ev = co_await rx.receive()) {
            std::lock_guard lock(mutex_);
            for (auto& p : ev->paths) paths_.push_back(p);
            scans_asked_ += ev->must_scan;
            changed_.notify_all();
          }
        },
        asio::detached);
  }

  // Waits (with a generous limit that only a broken watcher reaches) until every path has been reported.
  bool wait_for(const std::vector<std::string>& wanted) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
        return std::find(paths_.begin(), paths_.end(), w) != paths_.end();
      });
    });
  }

  // Waits until an event says that changes may have been missed.
  bool wait_for_scan() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return scans_asked_ > 0; });
  }

  bool seen(const std::string& path) {
    std::lock_guard lock(mutex_);
    return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
  }

  std::unique_ptr<WatcherDirectories> watcher;
  // Taken early by a test that looks at what waits before events are received.
  std::optional<WatchEventReceiver> receiver;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> paths_;
  int scans_asked_ = 0;
};

// Files enough to overflow the kernel's queue of inotify events, with two
// events (created, written) each.
int files_past_queue() {
  int queue = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
  return queue / 2 + 100;
}

class Watcher : public ::testing::Test {
 protected:
  fs::path dir = fs::canonical(fontdock::test::make_temp_dir("watch"));
  WatchRig rig;
  ~Watcher() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string write(const fs::path& p) {
    std::ofstream(p) << "data";
    return p.string();
  }
  static std::string numbered(int i, std::string_view extension) {
    std::string name = "f";
    name += std::to_string(i);
    name += extension;
    return name;
  }
};

}  // namespace

TEST_F(Watcher, ReportsFullPathsRecursivelyAlsoInNewFolders) {
  fs::create_directories(dir / "fonts/old");
  rig.start_receiving();
  EXPECT_TRUE(rig.watcher->register_directories({{"user", {(dir / "fonts").string()}}}).empty());

  std::string top = write(dir / "fonts/A.ttf");
  std::string nested = write(dir / "fonts/old/B.otf");
  // a folder tree created in one go: its files count even when they appear
  // before the new folder itself is watched
  fs::create_directories(dir / "fonts/new/deeper");
  std::string fresh = write(dir / "fonts/new/deeper/C.ttf");
  EXPECT_TRUE(rig.wait_for({top, nested, fresh}));
  std::string later = write(dir / "fonts/new/deeper/D.ttf");
  fs::rename(dir / "fonts/old/B.otf", dir / "fonts/old/E.otf");
  fs::remove(dir / "fonts/A.ttf");
  EXPECT_TRUE(rig.wait_for({later, (dir / "fonts/old/E.otf").string()}));
}

TEST_F(Watcher, RemovalOfARegisteredFolderIsReportedWithItsPath) {
  fs::create_directories(dir / "root/sub");
  write(dir / "root/sub/x.svg");
  rig.start_receiving();
  rig.watcher->register_directories({{"program", {(dir / "root").string()}}});
  fs::remove_all(dir / "root");
  EXPECT_TRUE(rig.wait_for({(dir / "root").string(), (dir / "root/sub/x.svg").string()}));
}

TEST_F(Watcher, RegistrationTableAndFailures) {
  fs::create_directories(dir / "Fonts");
  std::string fonts = (dir / "Fonts").string();
  std::string missing = (dir / "missing").string();
  auto& w = *rig.watcher;

  EXPECT_TRUE(w.register_directories({}).empty());
  EXPECT_EQ(w.register_directories({{"user", {fonts, missing}}}), std::vector<std::string>{missing});
  EXPECT_FALSE(w.is_watching(missing));
  EXPECT_TRUE(w.is_watching(fonts + "/"));
  EXPECT_TRUE(w.is_watching(dir.string() + "//Fonts/."));
  EXPECT_FALSE(w.is_watching((dir / "fonts").string()));  // letter case counts
  EXPECT_EQ(w.directories.count("user"), 1u);

  // again under the same tag: the set keeps it once, the stream lists it twice
  w.register_directories({{"user", {fonts}}});
  EXPECT_EQ(w.directories["user"].size(), 1u);
  w.register_directories({{"custom", {fonts}}});
  EXPECT_EQ(w.watcher->watched().size(), 3u);

  // one tag's unwatch removes every stream entry; the other tag still answers
  w.unregister_directories("user");
  EXPECT_TRUE(w.watcher->watched().empty());
  EXPECT_EQ(w.directories.count("user"), 0u);
  EXPECT_TRUE(w.is_watching(fonts));

  w.unregister_directories("never-registered");
  EXPECT_EQ(w.directories.size(), 1u);

  // a tag whose every folder failed gets no entry
  w.register_directories({{"ifonts", {missing}}});
  EXPECT_EQ(w.directories.count("ifonts"), 0u);
}

TEST_F(Watcher, RegistrationKeepsTheStreamRunningAndLosesNoChange) {
  fs::create_directories(dir / "busy");
  fs::create_directories(dir / "other");
  rig.start_receiving();
  auto& w = *rig.watcher;
  w.register_directories({{"user", {(dir / "busy").string()}}});
  EXPECT_EQ(w.watcher->streams_started(), 1u);

  // changes keep coming while another tag is registered and unregistered
  std::vector<std::string> files;
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) files.push_back(write(dir / "busy" / numbered(i, ".ttf")));
  });
  for (int i = 0; i < 50; ++i) {
    w.register_directories({{"custom", {(dir / "other").string()}}});
    w.unregister_directories("custom");
  }
  writer.join();
  EXPECT_TRUE(rig.wait_for(files));
  EXPECT_EQ(w.watcher->streams_started(), 1u);
  EXPECT_EQ(w.watcher->watched(), std::vector<std::string>{(dir / "busy").string()});

  w.unregister_directories("user");  // nothing left: the stream ends
  EXPECT_TRUE(w.watcher->watched().empty());
  w.register_directories({{"user", {(dir / "busy").string()}}});
  EXPECT_EQ(w.watcher->streams_started(), 2u);
}

// Points a link elsewhere in one step, as `ln -sfn` does.
void repoint(const fs::path& link, const fs::path& target) {
  fs::create_directory_symlink(target, link.string() + ".new");
  fs::rename(link.string() + ".new", link);
}

// A registered folder follows its path: once the path is back, or leads to
// another folder, what is in it and every later change is reported under the
// registered name, as with the Mac's file events.
TEST_F(Watcher, ARegisteredFolderThatGoesIsFollowedWhenItsPathComesBack) {
  struct Case {
    std::string name;
    std::string registered;                   // under dir
    std::function<void(const fs::path&)> redo;  // takes the registered folder away and makes it again
    // Makes the registered folder: a folder, unless given.
    std::function<void(const fs::path&)> make = [](const fs::path& f) { fs::create_directories(f); };
  };
  // A link to a folder beside it, named .old: once the link leads elsewhere,
  // what happens there is not reported.
  auto linked = [](const fs::path& f) {
    fs::create_directories(f.string() + ".old");
    fs::create_directory_symlink(f.string() + ".old", f);
  };
  const std::vector<Case> cases = {
      {"deleted and made again", "fonts",
       [](const fs::path& f) {
         fs::remove_all(f);
         fs::create_directory(f);
       }},
      {"its parent deleted too", "a/b/Fonts",
       [](const fs::path& f) {
         fs::remove_all(f.parent_path().parent_path());
         fs::create_directories(f);
       }},
      {"moved away, another made", "moved",
       [](const fs::path& f) {
         fs::rename(f, f.string() + ".old");
         fs::create_directory(f);
       }},
      {"its parent moved away, another made", "p/Fonts",
       [](const fs::path& f) {
         fs::rename(f.parent_path(), f.parent_path().string() + ".old");
         fs::create_directories(f);
       }},
      {"made again elsewhere and moved into place with its fonts", "staged",
       [](const fs::path& f) {
         fs::remove_all(f);
         fs::create_directories(f.string() + ".new/sub");
         std::ofstream(f.string() + ".new/sub/Early.ttf") << "data";
         fs::rename(f.string() + ".new", f);
       }},
      {"moved into another folder, a link to it left in its place", "synced",
       [](const fs::path& f) {
         fs::create_directories(f.parent_path() / "Sync");
         fs::rename(f, f.parent_path() / "Sync/synced");
         fs::create_directory_symlink(f.parent_path() / "Sync/synced", f);
       }},
      {"a link pointed at another folder", "repointed",
       [](const fs::path& f) {
         fs::create_directories(f.string() + ".other");
         repoint(f, f.string() + ".other");
       },
       linked},
      {"a link replaced by a folder", "unlinked",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
       },
       linked},
  };
  rig.start_receiving();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path folder = dir / c.registered;
    c.make(folder);
    auto& w = *rig.watcher;
    ASSERT_TRUE(w.register_directories({{c.name, {folder.string()}}}).empty());
    c.redo(folder);
    std::string fresh = write(folder / "New.ttf");
    EXPECT_TRUE(rig.wait_for({folder.string(), fresh}));
    if (fs::exists(folder / "sub/Early.ttf")) {
      EXPECT_TRUE(rig.wait_for({(folder / "sub/Early.ttf").string()}));
    }
    // still the same registration, and the folder's new sub-folders are watched as well
    EXPECT_TRUE(w.is_watching(folder.string()));
    fs::create_directories(folder / "deeper");
    EXPECT_TRUE(rig.wait_for({write(folder / "deeper/Later.otf")}));
    // the folder moved away is no longer followed under either name
    for (const fs::path& old : {fs::path(folder.string() + ".old"), fs::path(folder.parent_path().string() + ".old/Fonts")})
      if (fs::exists(old)) {
        std::string stray = write(old / "Stray.ttf");
        std::string marker = write(folder / "Marker.ttf");
        EXPECT_TRUE(rig.wait_for({marker}));
        EXPECT_FALSE(rig.seen(stray));
        EXPECT_FALSE(rig.seen((folder / "Stray.ttf").string()));
      }
    w.unregister_directories(c.name);
  }
}

// The folders that links lead to are watched one by one when asked: changes
// there are reported by their link-resolved paths, what a folder held when it
// was first asked for as well; a sub-folder made there only once asked for.
TEST_F(Watcher, FoldersLinksLeadToAreWatchedWhenAsked) {
  fs::create_directories(dir / "fonts");
  fs::create_directories(dir / "shared/sub");
  std::string early = write(dir / "shared/Early.ttf");
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto notifier = FsNotifier::create([&](WatchEvent ev) {
    std::lock_guard lock(mutex);
    seen.insert(seen.end(), ev.paths.begin(), ev.paths.end());
    cv.notify_all();
  });
  ASSERT_TRUE(notifier);
  ASSERT_FALSE(notifier->watch((dir / "fonts").string()));
  auto wait_for = [&](const std::string& p) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20),
                       [&] { return std::find(seen.begin(), seen.end(), p) != seen.end(); });
  };
  auto was_seen = [&](const std::string& p) {
    std::lock_guard lock(mutex);
    return std::find(seen.begin(), seen.end(), p) != seen.end();
  };
  std::string before = write(dir / "shared/sub/Before.ttf");
  notifier->follow({(dir / "shared").string()});
  EXPECT_TRUE(wait_for(early));
  EXPECT_TRUE(wait_for(write(dir / "shared/Later.ttf")));
  fs::create_directories(dir / "shared/made");
  EXPECT_TRUE(wait_for((dir / "shared/made").string()));
  std::string inside = write(dir / "shared/made/Inside.ttf");
  notifier->follow({(dir / "shared").string(), (dir / "shared/made").string()});
  EXPECT_TRUE(wait_for(write(dir / "shared/made/Asked.ttf")));
  EXPECT_TRUE(wait_for(inside));  // there before the folder was watched
  EXPECT_FALSE(was_seen(before));  // in a folder never asked for

  notifier->follow({});
  std::string stray = write(dir / "shared/Stray.ttf");
  // one notifier reports in order: once the later change is in, the earlier would be too
  EXPECT_TRUE(wait_for(write(dir / "fonts/Marker.ttf")));
  EXPECT_FALSE(was_seen(stray));

  // A folder a link leads to, moved into a watched folder: followed there.
  fs::create_directories(dir / "outside/sub");
  notifier->follow({(dir / "outside").string(), (dir / "outside/sub").string()});
  EXPECT_TRUE(wait_for(write(dir / "outside/sub/Linked.ttf")));
  fs::rename(dir / "outside", dir / "fonts/moved");
  EXPECT_TRUE(wait_for((dir / "fonts/moved").string()));
  EXPECT_TRUE(wait_for(write(dir / "fonts/moved/sub/Later.ttf")));
}

TEST_F(Watcher, AFolderThatVanishedCanStillBeUnwatched) {
  fs::create_directories(dir / "gone");
  auto& w = *rig.watcher;
  w.register_directories({{"user", {(dir / "gone").string()}}});
  fs::remove(dir / "gone");
  w.unregister_directories("user");
  EXPECT_TRUE(w.watcher->watched().empty());
}

TEST_F(Watcher, AFolderUnwatchedWhileGoneIsNotFollowedBack) {
  fs::create_directories(dir / "gone");
  fs::create_directories(dir / "kept");
  rig.start_receiving();
  auto& w = *rig.watcher;
  w.register_directories({{"user", {(dir / "gone").string()}}, {"custom", {(dir / "kept").string()}}});
  fs::remove(dir / "gone");
  EXPECT_TRUE(rig.wait_for({(dir / "gone").string()}));
  w.unregister_directories("user");
  fs::create_directory(dir / "gone");
  std::string stray = write(dir / "gone/A.ttf");
  // one notifier reports in order: once the later change is in, the earlier would be too
  EXPECT_TRUE(rig.wait_for({write(dir / "kept/B.ttf")}));
  EXPECT_FALSE(rig.seen(stray));
}

TEST_F(Watcher, AFullChannelHoldsEventsBackInsteadOfDroppingThem) {
  fs::create_directories(dir / "many");
  rig.watcher->register_directories({{"user", {(dir / "many").string()}}});
  // nobody receives yet: the channel fills at 100 and the rest waits in the backlog
  std::vector<std::string> files;
  for (int i = 0; i < 300; ++i) files.push_back(write(dir / "many" / numbered(i, ".ttf")));
  rig.start_receiving();
  EXPECT_TRUE(rig.wait_for(files));
}

TEST_F(Watcher, RegistrationCompletesWhileTheChannelIsFull) {
  fs::create_directories(dir / "busy");
  fs::create_directories(dir / "next");
  rig.watcher->register_directories({{"user", {(dir / "busy").string()}}});
  std::vector<std::string> files;
  for (int i = 0; i < 150; ++i) files.push_back(write(dir / "busy" / numbered(i, "")));
  // the notifier never waits for the event loop, so neither does a registration
  auto registering = std::async(std::launch::async, [&] {
    return rig.watcher->register_directories({{"custom", {(dir / "next").string()}}});
  });
  rig.start_receiving();
  EXPECT_TRUE(registering.get().empty());
  EXPECT_TRUE(rig.watcher->is_watching((dir / "next").string()));
}

TEST_F(Watcher, RemovalOfAFolderHoldingAnotherRegisteredFolder) {
  fs::create_directories(dir / "root/mac/Users/alice/Library/Fonts");
  fs::create_directories(dir / "root/pathSvg");
  write(dir / "root/pathSvg/a.svg");
  write(dir / "root/mac/Users/alice/Library/Fonts/A.ttf");
  rig.start_receiving();
  rig.watcher->register_directories({{"user", {(dir / "root/mac/Users/alice/Library/Fonts").string()}}});
  rig.watcher->register_directories({{"program", {(dir / "root").string()}}});
  fs::remove_all(dir / "root");
  EXPECT_TRUE(rig.wait_for({(dir / "root/mac/Users/alice/Library/Fonts").string(), (dir / "root").string()}));
}

TEST_F(Watcher, RemovalIsReportedAlsoWhileAProcessWorksInsideTheFolder) {
  // The service's own working directory lies inside its data root; the folder
  // then raises no removal event of its own.
  fs::create_directories(dir / "root/bin");
  pid_t child = ::fork();
  if (child == 0) {
    if (::chdir((dir / "root/bin").c_str()) == 0) ::pause();
    _exit(0);
  }
  // wait until the child works inside the folder
  for (int i = 0; i < 2000 && fs::read_symlink("/proc/" + std::to_string(child) + "/cwd") != dir / "root/bin"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  rig.start_receiving();
  rig.watcher->register_directories({{"program", {(dir / "root").string()}}});
  fs::remove_all(dir / "root");
  EXPECT_TRUE(rig.wait_for({(dir / "root").string()}));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

namespace {

// The notifier's own thread, held up by its receiver: what the kernel could not
// queue is announced as a scan to make.
TEST_F(Watcher, AnOverflowOfTheKernelQueueAsksForAScan) {
  fs::create_directories(dir / "flood");
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false, released = false, scan = false;
  std::vector<std::string> scanned;
  auto notifier = FsNotifier::create([&](WatchEvent ev) {
    std::unique_lock lock(mutex);
    if (!held) {
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
    if (ev.must_scan) {
      scan = true;
      scanned.insert(scanned.end(), ev.paths.begin(), ev.paths.end());
      cv.notify_all();
    }
  });
  ASSERT_TRUE(notifier);
  ASSERT_FALSE(notifier->watch(dir.string()));
  write(dir / "first");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return held; }));
  }
  for (int i = 0, n = files_past_queue(); i < n; ++i) write(dir / "flood" / numbered(i, ".txt"));
  std::unique_lock lock(mutex);
  released = true;
  cv.notify_all();
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return scan; }));
  EXPECT_EQ(scanned, std::vector<std::string>{dir.string()});
}

// While nobody takes events, the backlog keeps each path once up to its limit;
// past it, the receiver is told to look at the folders again instead.
TEST_F(Watcher, ABacklogPastItsLimitAsksForAScan) {
  fs::create_directories(dir / "many");
  rig.watcher->register_directories({{"user", {(dir / "many").string()}}});
  std::vector<std::string> files;
  for (std::size_t i = 0; i < kWatchBacklogPaths + kWatchEventCapacity + 10; ++i)
    files.push_back(write(dir / "many" / numbered(static_cast<int>(i), ".ttf")));
  // The notifier's thread may still be reading the kernel's queue: receiving
  // starts once the backlog has overflowed.
  rig.receiver = rig.watcher->take_receiver();
  ASSERT_TRUE(rig.receiver);
  for (int i = 0; i < 2000 && !rig.receiver->asks_scan(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(rig.receiver->asks_scan());
  rig.start_receiving();
  EXPECT_TRUE(rig.wait_for_scan());
  // the earliest changes went through the channel and the backlog as usual
  EXPECT_TRUE(rig.wait_for({files.front(), files[kWatchBacklogPaths / 2]}));
}

// Our own previews are written by the thousand during a scan; nobody needs
// their changes, so the folder's contents are not watched. The folder itself,
// and a quiet folder registered in its own right, are.
TEST_F(Watcher, TheContentsOfAQuietFolderAreNotReported) {
  fs::create_directories(dir / "root/pathSvg");
  fs::create_directories(dir / "root/cacheFonts");
  fs::create_directories(dir / "own/pathSvg");
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto notifier = FsNotifier::create(
      [&](WatchEvent ev) {
        std::lock_guard lock(mutex);
        seen.insert(seen.end(), ev.paths.begin(), ev.paths.end());
        cv.notify_all();
      },
      {(dir / "root/pathSvg").string(), (dir / "own/pathSvg").string()});
  ASSERT_TRUE(notifier);
  ASSERT_FALSE(notifier->watch((dir / "root").string()));
  ASSERT_FALSE(notifier->watch((dir / "own/pathSvg").string()));
  std::string preview = write(dir / "root/pathSvg/A-family.svg");
  std::string listed = write(dir / "own/pathSvg/B-family.svg");
  fs::remove_all(dir / "root/pathSvg");
  fs::create_directories(dir / "root/pathSvg");
  std::string again = write(dir / "root/pathSvg/C-family.svg");
  // one notifier reports in order: once the last change is in, the others would be too
  std::string upload = write(dir / "root/cacheFonts/D.ttf");
  std::unique_lock lock(mutex);
  auto has = [&](const std::string& p) { return std::find(seen.begin(), seen.end(), p) != seen.end(); };
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return has(upload); }));
  EXPECT_TRUE(has(listed));
  EXPECT_TRUE(has((dir / "root/pathSvg").string()));
  EXPECT_FALSE(has(preview));
  EXPECT_FALSE(has(again));
}

}  // namespace
