/*
 * Checks how user files are read, and what happens to one that could not be. The first test puts a
 * different kind of file at one path per case and compares the outcome of reading it. The second
 * sends an unreadable file through keep_unread, then follows the hold on its path: writes are
 * refused until release is called, unless the file was moved beside. It judges the log by the text
 * each call appends to a real log file.
 */
#include "server/utils/user_file.hpp"

#include "server/utils/logging.hpp"
#include "tests/server/utils/test_env.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>

using namespace fontdock::utils;
using namespace fontdock::testing;
namespace fs = std::filesystem;

namespace {

// A socket file at the path, as a server leaves it.
void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less leaves room for the terminating zero, which the zeroed address already holds.
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  std::copy(path.native().begin(), path.native().end(), address.sun_path);
  // bind creates the socket file, and closing the descriptor does not remove it, so the path stays
  // behind with no one listening.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

}  // namespace

// Only a regular file is read; nothing else is opened, so nothing waits.
TEST(UserFile, OnlyARegularFileIsRead) {
  TempDir t;
  const fs::path p = t.path() / "file";
  struct Case {
    const char* what;
    std::function<void()> make;
    // True only where the path holds nothing at all: a link that leads nowhere counts as present
    // and has a problem.
    bool absent;
    // Empty both for a missing file and for one that reads, so a missing file and an empty one
    // differ in absent alone.
    std::string problem;
    std::string bytes;
  };
  const Case cases[] = {
      {"nothing there", [] {}, true, "", ""},
      {"a file", [&] { write_file(p, std::string("a\0b", 3)); }, false, "", std::string("a\0b", 3)},
      {"an empty file", [&] { write_file(p, ""); }, false, "", ""},
      {"a link to a file",
       [&] {
         // The link's target is relative and resolves from the link's own folder, so the file must
         // lie beside it.
         write_file(t.path() / "target", "linked");
         fs::create_symlink("target", p);
       },
       false, "", "linked"},
      {"a folder", [&] { fs::create_directory(p); }, false, "Is a directory (os error 21)", ""},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, false, "it is a FIFO, not a regular file", ""},
      {"a socket", [&] { make_socket(p); }, false, "it is a socket, not a regular file", ""},
      // Reading it would never end.
      {"a link to a device", [&] { fs::create_symlink("/dev/zero", p); }, false,
       "it is a character device, not a regular file", ""},
      {"a link that leads nowhere", [&] { fs::create_symlink(t.path() / "gone/file", p); }, false,
       "it links to " + (t.path() / "gone/file").string() +
           ", which cannot be reached: No such file or directory (os error 2)",
       ""},
  };
  for (const auto& c : cases) {
    // remove_all deletes a link itself and not what it leads to, so the /dev/zero case leaves the
    // device alone.
    fs::remove_all(p);
    fs::remove_all(t.path() / "target");
    c.make();
    const auto read = read_user_file(p);
    EXPECT_EQ(read.absent, c.absent) << c.what;
    EXPECT_EQ(read.problem, c.problem) << c.what;
    EXPECT_EQ(read.bytes, c.bytes) << c.what;
    // Looking without reading must give the same problem text as the read.
    EXPECT_EQ(look_at_user_file(p).problem, c.problem) << c.what;
  }
}

// A file that does not read whole is named in one ERROR line and never written
// over while it could not be read: it stays, or, where fontdock keeps the file
// up itself, a regular one goes beside and the path is free again.
TEST(UserFile, AFileThatDoesNotReadIsKeptAndNotWrittenOver) {
  TempDir t;
  const fs::path log = t.path() / "app.log";
  ASSERT_FALSE(install_log_file(log, 480, false));
  const fs::path p = t.path() / "records.json";
  // The first text ends the log line when the file was moved beside, the second when it stayed.
  const GoesOn goes_on{"went beside", "stayed"};
  struct Case {
    const char* what;
    std::function<void()> make;
    Unread what_to_do;
    // Differs from what_to_do for the FIFO: beside is asked for, but only a regular file is moved.
    bool moved;
  };
  const Case cases[] = {
      {"the user's text", [&] { write_file(p, "{,}"); }, Unread::stays, false},
      {"a file kept up by fontdock", [&] { write_file(p, "{,}"); }, Unread::beside, true},
      {"a FIFO in the place of one", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, Unread::beside, false},
  };
  for (const auto& c : cases) {
    // The case before leaves a regular file with "new" here, and mkfifo fails on a path that
    // exists.
    fs::remove_all(p);
    c.make();
    // The log grows across cases; cutting at its earlier size leaves just what this call wrote.
    const auto logged = read_file(log).size();
    // Returns the path of the moved file, or an empty one when the file stayed.
    const auto copy = keep_unread("target", "who", p, "the reason", c.what_to_do, goes_on);
    const std::string line = read_file(log).substr(logged);
    EXPECT_EQ(!copy.empty(), c.moved) << c.what;
    if (c.moved) {
      EXPECT_EQ(read_file(copy), "{,}") << c.what;
      EXPECT_TRUE(copy.starts_with(p.string() + ".damaged-")) << copy;
      EXPECT_TRUE(line.ends_with(" ERROR target: [who] Failed to read " + p.string() + ": the reason; kept it as " +
                                 copy + "; went beside\n"))
          << line;
      // Once the file is moved, the path carries no hold, so the write succeeds without a release.
      EXPECT_FALSE(held(p));
      EXPECT_FALSE(write_user_file(p, "new")) << c.what;
      EXPECT_EQ(read_file(p), "new");
      fs::remove(copy);
      continue;
    }
    EXPECT_TRUE(line.ends_with(" ERROR target: [who] Failed to read " + p.string() +
                               ": the reason; left as it is and not written over; stayed\n"))
        << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    const std::string refused = p.string() + " could not be read (the reason) and is not written over";
    EXPECT_EQ(held(p), refused) << c.what;
    EXPECT_EQ(write_user_file(p, "new"), refused) << c.what;
    // status reads the type without opening the file; opening a FIFO to read would wait for a
    // writer, so the contents are compared for the regular file only.
    EXPECT_EQ(fs::status(p).type(), c.what_to_do == Unread::stays ? fs::file_type::regular : fs::file_type::fifo);
    if (c.what_to_do == Unread::stays) {
      EXPECT_EQ(read_file(p), "{,}");
    }
    // Read since: writes may go there again.
    release(p);
    // Takes the FIFO away too, so that the write makes a regular file that read_file can open.
    fs::remove(p);
    EXPECT_FALSE(write_user_file(p, "new")) << c.what;
    EXPECT_EQ(read_file(p), "new");
  }
  // Ends logging while the log's folder still exists; t deletes it on leaving the test.
  uninstall_log();
}
