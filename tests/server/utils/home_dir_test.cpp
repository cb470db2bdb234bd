/*
 * Checks how the home folder is found: first from a working directory under Users, otherwise by
 * asking scutil for the console user. A fake scutil placed first in PATH and a temporary folder
 * standing in for the file system root let both routes run without touching the real system.
 */
#include "server/utils/home_dir.hpp"

#include "server/utils/logging.hpp"
#include "tests/server/utils/test_env.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace fontdock::testing;
using fontdock::utils::get_home_dir;

namespace {

// A stand-in scutil that prints the record text given in FAKE_SCUTIL_OUT and
// exits with FAKE_SCUTIL_RC; it notes each run in FAKE_SCUTIL_RUNS.
void make_fake_scutil(const std::filesystem::path& bin) {
  std::filesystem::create_directories(bin);
  // The script drains its input first, so that whoever feeds it does not hit a closed pipe. printf
  // '%b' turns the \n sequences in the variable into real line breaks.
  write_file(bin / "scutil",
             "#!/bin/sh\n"
             "cat >/dev/null\n"
             "[ -n \"$FAKE_SCUTIL_RUNS\" ] && echo run >> \"$FAKE_SCUTIL_RUNS\"\n"
             "printf '%b' \"$FAKE_SCUTIL_OUT\"\n"
             "exit ${FAKE_SCUTIL_RC:-0}\n");
  ::chmod((bin / "scutil").c_str(), 0755);
}

// The given folder comes first so that the fake wins, and the old PATH follows because the shell
// and cat must still be found.
std::string with_path(const std::filesystem::path& bin) {
  return bin.string() + ":" + std::getenv("PATH");
}

}  // namespace

TEST(HomeDir, FromAWorkingDirectoryUnderUsersWithoutAnyQuery) {
  TempDir t;
  auto mac = t.path() / "mac";
  std::filesystem::create_directories(mac / "Users/alice/Apps/fontdock/bin");
  make_fake_scutil(t.path() / "bin");
  ScopedEnv root("FONTDOCK_MAC_ROOT", mac.c_str());
  ScopedEnv path("PATH", with_path(t.path() / "bin").c_str());
  ScopedEnv runs("FAKE_SCUTIL_RUNS", (t.path() / "runs").c_str());
  // The fake would answer bob, so getting alice, together with the missing runs file, proves that
  // no query was made.
  ScopedEnv out("FAKE_SCUTIL_OUT", "  Name : bob\\n");
  for (const char* dir : {"Users/alice/Apps/fontdock/bin", "Users/alice"}) {
    ScopedCwd cwd(mac / dir);
    EXPECT_EQ(get_home_dir(), (mac / "Users/alice").string()) << dir;
  }
  EXPECT_FALSE(std::filesystem::exists(t.path() / "runs"));
}

TEST(HomeDir, TheConsoleUserQuery) {
  struct Case {
    const char* cwd;     // under the stand-in root
    const char* output;  // what scutil prints
    const char* rc;
    std::optional<std::string> user;  // expected "/Users/<user>" under the root
  };
  // "Users" alone names nobody and lowercase "users" does not count, so both fall back to the
  // query. The name loginwindow and empty output both give an empty user, hence a path ending in
  // "/Users/". The last row shows that a nonzero exit code does not discard the name that was
  // printed.
  const Case cases[] = {
      {"Users", "<dictionary> {\\n  Name : bob\\n  UID : 501\\n}\\n", "0", "bob"},
      {"users/alice", "  Name : carol\\n", "0", "carol"},
      {"elsewhere", "  Name : loginwindow\\n", "0", ""},
      {"elsewhere", "", "0", ""},
      {"elsewhere", "  Name : dave\\n", "3", "dave"},
  };
  TempDir t;
  auto mac = t.path() / "mac";
  make_fake_scutil(t.path() / "bin");
  ScopedEnv root("FONTDOCK_MAC_ROOT", mac.c_str());
  ScopedEnv path("PATH", with_path(t.path() / "bin").c_str());
  for (const auto& c : cases) {
    std::filesystem::create_directories(mac / c.cwd);
    ScopedCwd cwd(mac / c.cwd);
    ScopedEnv out("FAKE_SCUTIL_OUT", c.output);
    ScopedEnv rc("FAKE_SCUTIL_RC", c.rc);
    EXPECT_EQ(get_home_dir(), (mac / "Users").string() + "/" + *c.user) << c.cwd << " " << c.output;
  }
}

TEST(HomeDir, NoFolderWhenTheShellCannotStart) {
  TempDir t;
  ScopedCwd cwd(t.path());
  // PATH holds just an empty folder. The outcome is no value at all, unlike the "/Users/" result
  // of a query that ran but found nobody.
  ScopedEnv path("PATH", t.path().c_str());
  EXPECT_EQ(get_home_dir(), std::nullopt);
}

TEST(HomeDir, NameFromTheWorkingDirectory) {
  using fontdock::utils::user_from_working_dir;
  // Only the first component after "/Users/" counts, with surrounding spaces trimmed. "/Users/"
  // gives an empty name, while "/Users" without the slash gives no value.
  EXPECT_EQ(user_from_working_dir("/Users/alice/Apps"), "alice");
  EXPECT_EQ(user_from_working_dir("/Users/ alice /x"), "alice");
  EXPECT_EQ(user_from_working_dir("/Users/"), "");
  EXPECT_EQ(user_from_working_dir("/Users"), std::nullopt);
  EXPECT_EQ(user_from_working_dir("/users/alice"), std::nullopt);
}
