/*
 * Checks that replacing a file leaves the new content and no temporary, that temporary names can
 * be told from a user's own files, and that leftovers can be swept from a folder. The sweep tests
 * build on the name tests: an entry goes only if its name has a known form, the folder's settings
 * admit that form, it is a regular file and no writer still holds it. The tests work in a TempDir
 * and compare whole directory listings, so a stray or wrongly deleted file fails them just as
 * wrong content does.
 */
#include "server/utils/atomic_file.hpp"

#include "server/utils/text.hpp"
#include "tests/server/utils/test_env.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

using namespace fontdock::utils;
using namespace fontdock::testing;

TEST(AtomicFile, WriteReplacesTheWholeFile) {
  TempDir t;
  auto p = t.path() / "f.conf";
  // The old text is longer on purpose: writing over it without cutting it off would read back as
  // "new content that is longer".
  write_file(p, "old content that is longer");
  // The result is an error code, so false means the write succeeded.
  EXPECT_FALSE(write_file_atomic(p, "new"));
  EXPECT_EQ(read_file(p), "new");
  // Counts the directory's entries. One is f.conf itself; a temporary left behind would make it
  // two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path()), {}), 1);
  // The parent folder "no" does not exist, and the write reports that instead of creating it.
  auto ec = write_file_atomic(t.path() / "no" / "f", "x");
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(io_error_text(ec), "No such file or directory (os error 2)");
}

namespace {
namespace fs = std::filesystem;

// Follows links, as stat does, and keeps the setuid, setgid and sticky bits along with the
// permissions. A failed stat gives 0, which cannot be told from a file whose mode really is 0.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sorts the names because directory iteration has no defined order. Hidden files are included and
// subfolders are not entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}
}  // namespace

TEST(AtomicFile, TemporaryNamesAreOursAndNothingElse) {
  const std::string fresh = temp_file_name();
  // Two calls in a row must differ, or two writers in one folder could pick the same temporary.
  EXPECT_NE(fresh, temp_file_name());
  struct Case {
    std::string name;
    bool ours;
  };
  // The rejected names each miss an accepted form by a detail: uppercase hex, 15 hex digits
  // instead of 16, no final number, a suffix after the form, or a UUID of version 1.
  // ".notes.txt.tmp.12.3" has the right shape but an unknown base name. The two dots in
  // "..whitelist.conf.tmp.17.3" are right, since a dot is put before a base name that already
  // starts with one.
  const Case cases[] = {
      {fresh, true},
      {".fontdock-0123456789abcdef.tmp", true},
      // left by earlier versions
      {".config.json.tmp.4242.0", true},
      {"..whitelist.conf.tmp.17.3", true},
      {".cacheFontItems2.json.tmp.1.12", true},
      {".fontInfo.json.tmp.99.7", true},
      {".svg-4242-318.tmp", true},
      {".upload-0b1c2d3e-1f20-4a5b-8c6d-7e8f90a1b2c3", true},
      // a user's files that look alike
      {".fontdock-0123456789ABCDEF.tmp", false},
      {".fontdock-0123456789abcde.tmp", false},
      {".fontdock-notes.tmp", false},
      {".whitelist.conf.tmp", false},
      {".notes.txt.tmp.12.3", false},
      {".config.json.tmp.12.3.bak", false},
      {".config.json.tmp.12.", false},
      {".svg-12-x.tmp", false},
      {".svg-12-3.tmp.old", false},
      {".upload-0b1c", false},
      {".upload-0b1c2d3e-1f20-1a5b-8c6d-7e8f90a1b2c3", false},
      {"0b1c2d3e-1f20-4a5b-8c6d-7e8f90a1b2c3", false},
      {"config.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_temp_file_name(c.name), c.ours) << c.name;
}

TEST(AtomicFile, UploadNamesAreUuidVersion4) {
  struct Case {
    std::string text;
    bool uuid;
  };
  // The version is the first digit of the third group and must be 4. The variant is the first
  // digit of the fourth group: 8 and b pass here, c does not. The row with the underscore has the
  // right length, so the separators must be checked too.
  const Case cases[] = {
      {"0b1c2d3e-1f20-4a5b-8c6d-7e8f90a1b2c3", true},
      {"ffffffff-ffff-4fff-bfff-ffffffffffff", true},
      {"0B1C2D3E-1F20-4A5B-8C6D-7E8F90A1B2C3", false},  // the route writes lowercase
      {"0b1c2d3e-1f20-1a5b-8c6d-7e8f90a1b2c3", false},  // version 1
      {"0b1c2d3e-1f20-4a5b-cc6d-7e8f90a1b2c3", false},  // other variant
      {"0b1c2d3e-1f20-4a5b-8c6d-7e8f90a1b2c3.ttf", false},
      {"0b1c2d3e1f204a5b8c6d7e8f90a1b2c3", false},
      {"0b1c2d3e-1f20-4a5b-8c6d_7e8f90a1b2c3", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_uuid_v4(c.text), c.uuid) << c.text;
}

TEST(AtomicFile, LeftoverTemporariesGoButLiveOnesAndOthersStay) {
  TempDir t;
  const auto dir = t.path();
  for (const char* dead : {".fontdock-00112233445566ff.tmp", ".config.json.tmp.4242.0", ".svg-4242-1.tmp",
                           ".upload-0b1c2d3e-1f20-4a5b-8c6d-7e8f90a1b2c3"})
    write_file(dir / dead, "left by a killed run");
  for (const char* users : {".fontdock-notes.tmp", ".upload-0b1c", "notes.txt"}) write_file(dir / users, "mine");
  // This directory and the link below carry perfectly valid temporary names, yet both must
  // survive, because only regular files are swept.
  fs::create_directory(dir / ".fontdock-aaaaaaaaaaaaaaaa.tmp");
  write_file(dir / "target", "keep");
  fs::create_symlink(dir / "target", dir / ".fontdock-bbbbbbbbbbbbbbbb.tmp");
  // The descriptor in live stays open during the first sweep. That is what protects this file,
  // since its name matches like those of the dead ones.
  TempFile live;
  ASSERT_FALSE(create_temp_file(dir, live));
  const std::string live_name = fs::path(live.path).filename();
  EXPECT_TRUE(is_temp_file_name(live_name));

  // After the path come three switches, for the random-name, .svg and .upload forms, then the base
  // names whose ".<name>.tmp.<number>.<number>" files may go. All are on here, so whatever stays
  // is kept for another reason than the folder's settings.
  const TempFolder every_form{dir, true, true, true, {"config.json"}};
  // The second folder does not exist; the sweep has to pass over it without throwing.
  remove_temp_files({every_form, {dir / "missing", true, true, true, {}}});
  std::vector<std::string> expected = {".fontdock-aaaaaaaaaaaaaaaa.tmp", ".fontdock-bbbbbbbbbbbbbbbb.tmp",
                                       ".fontdock-notes.tmp", ".upload-0b1c", live_name, "notes.txt", "target"};
  // live_name is random, so its place among the others is known only at run time.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir), expected);
  // Sweeping must not reach through the link and damage the file it points to.
  EXPECT_EQ(read_file(dir / "target"), "keep");

  // Once its writer lets go, it is a leftover like the others.
  ::close(live.fd);
  remove_temp_files({every_form});
  EXPECT_FALSE(fs::exists(live.path));
}

TEST(AtomicFile, AFolderIsSweptOnlyForTheFormsWrittenThere) {
  // The cases refer to these by index, so a new form belongs at the end.
  const std::vector<std::string> forms = {".fontdock-0123456789abcdef.tmp", ".svg-4242-1.tmp",
                                          ".upload-0b1c2d3e-1f20-4a5b-8c6d-7e8f90a1b2c3", "..whitelist.conf.tmp.4242.2",
                                          ".config.json.tmp.4242.3"};
  struct Case {
    const char* what;
    TempFolder folder;  // its path is set below
    std::vector<std::string> swept;
  };
  // Each row turns on some forms and lists what should vanish. For the home folder, the first
  // switch removes forms[0] and the base name ".whitelist.conf" removes forms[3], while forms[4]
  // stays because "config.json" is not listed there.
  const std::vector<Case> cases = {
      {"home folder", {{}, true, false, false, {".whitelist.conf"}}, {forms[0], forms[3]}},
      {"upload cache", {{}, true, false, true, {}}, {forms[0], forms[2]}},
      {"previews", {{}, true, true, false, {}}, {forms[0], forms[1]}},
      {"an earlier link's folder", {{}, false, false, false, {"config.json"}}, {forms[4]}},
  };
  // Taken by value because the folder's path is filled in for each run.
  for (auto c : cases) {
    TempDir t;
    for (const auto& name : forms) write_file(t.path() / name, "left by a killed run");
    c.folder.path = t.path();
    remove_temp_files({c.folder});
    // What should remain is every form minus the swept ones, so deleting too much fails as clearly
    // as deleting too little.
    std::vector<std::string> expected;
    for (const auto& name : forms)
      if (std::find(c.swept.begin(), c.swept.end(), name) == c.swept.end()) expected.push_back(name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(t.path()), expected) << c.what;
  }
}

TEST(AtomicFile, WriteKeepsTheModeAndWritesThroughLinks) {
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path&)> make;  // the path written to; the file it ends at is "real"
    unsigned mode;                                     // of "real" afterwards; 0: that of a new file
  };
  const std::vector<Case> cases = {
      {"private file",
       [](const fs::path& d) {
         write_file(d / "real", "old");
         fs::permissions(d / "real", fs::perms::owner_read | fs::perms::owner_write);
         return d / "real";
       },
       0600},
      {"group-readable file",
       [](const fs::path& d) {
         write_file(d / "real", "old");
         fs::permissions(d / "real", static_cast<fs::perms>(0640));
         return d / "real";
       },
       0640},
      {"absolute link to a private file",
       [](const fs::path& d) {
         fs::create_directory(d / "elsewhere");
         write_file(d / "elsewhere/real", "old");
         fs::permissions(d / "elsewhere/real", fs::perms::owner_read | fs::perms::owner_write);
         fs::create_symlink(d / "elsewhere/real", d / "link");
         return d / "link";
       },
       0600},
      {"relative link through another link",
       [](const fs::path& d) {
         fs::create_directory(d / "elsewhere");
         write_file(d / "elsewhere/real", "old");
         fs::permissions(d / "elsewhere/real", static_cast<fs::perms>(0640));
         // Relative targets resolve against the folder holding the link, not the working
         // directory: link leads to hop, and hop to elsewhere/real.
         fs::create_symlink("elsewhere/real", d / "hop");
         fs::create_symlink("hop", d / "link");
         return d / "link";
       },
       0640},
      {"dangling link",
       [](const fs::path& d) {
         // The folder exists but the file does not, so the write must create the target at the far
         // end of the link.
         fs::create_directory(d / "elsewhere");
         fs::create_symlink("elsewhere/real", d / "link");
         return d / "link";
       },
       0},  // as any new file
  };
  for (const auto& c : cases) {
    TempDir t;
    const fs::path written = c.make(t.path());
    // Only the cases with links create "elsewhere", so its presence tells where the real file
    // lies.
    const fs::path real = fs::exists(t.path() / "elsewhere") ? t.path() / "elsewhere/real" : t.path() / "real";
    ASSERT_FALSE(write_file_atomic(written, "new")) << c.what;
    EXPECT_EQ(read_file(real), "new") << c.what;
    // A plain new file shows which mode fresh files get in this environment, so the dangling
    // link's case needs no fixed number.
    write_file(t.path() / "new", "");
    EXPECT_EQ(mode_of(real), c.mode ? c.mode : mode_of(t.path() / "new")) << c.what;
    // Renaming a temporary onto the link's own path would turn the link into a regular file.
    if (written != real) {
      EXPECT_TRUE(fs::is_symlink(written)) << c.what << ": the link stays a link";
    }
    fs::remove(t.path() / "new");
    // Looks both beside the link and beside the real file, as a temporary could be left in either
    // folder.
    for (const auto& dir : {t.path(), real.parent_path()})
      for (const auto& name : names_in(dir)) EXPECT_FALSE(is_temp_file_name(name)) << c.what << ": " << name;
  }
}

TEST(AtomicFile, WriteFailsWhereNoFileCanBe) {
  TempDir t;
  fs::create_directory(t.path() / "dir");
  EXPECT_EQ(write_file_atomic(t.path() / "dir", "x"), std::errc::is_a_directory);
  // The link names itself, so resolving it never ends at a file and must stop with an error.
  fs::create_symlink("loop", t.path() / "loop");
  EXPECT_EQ(write_file_atomic(t.path() / "loop", "x"), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"dir", "loop"})) << "no temporary stays";
}
