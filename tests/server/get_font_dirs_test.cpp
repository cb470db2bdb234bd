/*
 * Checks which folders are searched for fonts, which source tag a path gets, and which files a
 * search returns. The folder and tag tests depend on the home folder, so they run under
 * test::MacTree or test::NoHome, while the search tests build real files and links in a temporary
 * folder. Folder groups are compared in order because their order is fixed; search results are
 * compared as sets of path strings, so the exact spelling of each path matters.
 */
#include "server/utils/get_font_dirs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "server/utils/env.hpp"
#include "tests/server/mac_tree.hpp"

namespace fs = std::filesystem;
using namespace fontdock::utils;
namespace test = fontdock::test;

// The decision rests on the text of the path, with no file made for it. Letter case doesn't
// matter, neither in the extension nor in the managers' folder names. A leading dot belongs to the
// name, so ".ttf" has no extension, while "..ttf" has the stem "." and counts as a font.
TEST(IsFontFile, ByPathText) {
  struct Case {
    std::string path;
    bool font;
  };
  const Case cases[] = {
      {"/a/b/Font.TTF", true},
      {"/a/b/Font.Woff2", true},
      {"/a/b/Font.otf", true},
      {"/a/b/Font.ttc", true},
      {"/a/b/Font.woff", true},
      {"rel/Font.ttf", true},
      {"/a/Font.ttf/", true},  // trailing separator ignored
      {"/a/Font.ttf/.", true},  // "." after the first component ignored
      {"/a/..ttf", true},
      {"/a/b/Font.otc", false},
      {"/a/b/Font.dfont", false},
      {"/a/b/Font.ttf.bak", false},
      {"/a/b/.ttf", false},
      {"/a/b/Font.", false},
      {"/a/b/Font", false},
      {"/a/b/..", false},
      {"/", false},
      {"", false},
      {".", false},
      // the managers' folders count whatever the name
      {"/Users/a/Library/Application Support/dodivuzad/.x/fontfile", true},
      {"/Users/a/Library/Application Support/DodivUzad/data.json", true},
      {"/Users/a/VARUZARU/x", true},
      // not UTF-8: only the extension counts
      {std::string("/a/\xff\xfe/x.ttf"), true},
      {std::string("/a/dodivuzad/\xff\xfe"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_font_file(c.path), c.font) << c.path;
}

TEST(SystemFontDirs, FiveFoldersInFixedOrder) {
  const auto& dirs = SYSTEM_FONT_DIRS();
  ASSERT_EQ(dirs.size(), 5u);
  const char* mac[] = {"/System/Library/AssetsV2", "/Library/Fonts", "/Network/Library/Fonts",
                       "/System/Library/Fonts", "/System Folder/Fonts"};
  for (int i = 0; i < 5; ++i) {
    std::string d = dirs[i];
    // Only the ending is compared, since the folders may stand under another root. The length
    // check comes first because the subtraction is unsigned and would wrap around for a shorter
    // string.
    EXPECT_TRUE(d.size() >= strlen(mac[i]) && d.compare(d.size() - strlen(mac[i]), d.npos, mac[i]) == 0)
        << d;
  }
}

// GoogleTest creates a new fixture object for each test, so every test gets its own tree.
class FontDirsTree : public ::testing::Test {
 protected:
  test::MacTree tree;
};

TEST_F(FontDirsTree, TagsBySourceFolder) {
  std::string home = tree.home();
  std::string sys = SYSTEM_FONT_DIRS()[1];  // whatever root it was computed under
  std::string base = home + "/Library/Application Support/dodivuzad";
  fs::create_directories(base + "/.cache1");
  fs::create_directories(base + "/fonts");
  fs::create_directories(home + "/elsewhere");
  fs::create_directory_symlink(home + "/elsewhere", base + "/.linked");
  // This plain file and the dangling link below have dotted names but aren't folders, so the
  // search further down must leave both out.
  std::ofstream(base + "/.plainfile").put('x');
  fs::create_symlink(home + "/missing", base + "/.broken");

  struct Case {
    std::string path;
    const char* tag;
  };
  // "Old" is joined to the system folder's name without a slash: a path that merely starts with
  // the same characters isn't inside that folder. Below the data folder, a subfolder with a dotted
  // name gives "ziyou", while "fonts" falls back to "user", as does a folder that belongs to no
  // known source.
  const Case cases[] = {
      {sys + "/Arial.ttf", "system"},
      {sys + "Old/Arial.ttf", "user"},
      {base + "/.cache1/A.ttf", "ziyou"},
      {base + "/.linked/A.ttf", "ziyou"},
      {base + "/fonts/A.ttf", "user"},
      {home + "/Library/Application Support/VaruZaru/CoreSync/plugins/livetype/.r/A.otf", "ziyou"},
      {home + "/Library/Application Support/ifonts_client/CoreSync/font/A.ttf", "ifonts"},
      {home + "/custom/A.ttf", "user"},
  };
  for (const auto& c : cases) EXPECT_EQ(get_font_tag(c.path), c.tag) << c.path;

  auto found = find_ziyou_font_directories(base, ".");
  // Sorted because the order of the returned folders isn't part of the check.
  std::sort(found.begin(), found.end());
  // The linked folder is listed under the link's path, not its target's.
  EXPECT_EQ(found, (std::vector<std::string>{base + "/.cache1", base + "/.linked"}));
  EXPECT_EQ(get_ziyou_data_dir(), base);
}

TEST_F(FontDirsTree, GroupsInFixedOrderWithoutCustomFolders) {
  auto groups = get_font_directories({});
  // The custom group is present even with no folders, so the position of each group stays the
  // same.
  ASSERT_EQ(groups.size(), 5u);
  const char* tags[] = {"user", "system", "custom", "ziyou", "ifonts"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(groups[i].tag, tags[i]);
  EXPECT_EQ(groups[0].folders, std::vector<std::string>{tree.home() + "/Library/Fonts"});
  EXPECT_EQ(groups[1].folders, SYSTEM_FONT_DIRS());
  EXPECT_TRUE(groups[2].folders.empty());
  EXPECT_EQ(groups[3].folders.size(), 1u);  // the livetype folder, listed though missing
  EXPECT_EQ(groups[4].folders.size(), 1u);
}

TEST(FontDirsNoHome, ListsAreEmpty) {
  test::NoHome nohome;
  EXPECT_TRUE(get_user_font_dirs().empty());
  EXPECT_TRUE(find_ziyou_font_directories_with_fallback().empty());
  EXPECT_TRUE(get_ifonts_font_dirs().empty());
  EXPECT_FALSE(get_ziyou_data_dir());
  // The same folder below a known home gives "ifonts". With no home there is no folder to compare
  // with, so the tag falls back to "user".
  EXPECT_EQ(get_font_tag("/Users/x/Library/Application Support/ifonts_client/CoreSync/font/A.ttf"),
            "user");
}

class FontPaths : public ::testing::Test {
 protected:
  fs::path dir = test::make_temp_dir("font-paths");
  ~FontPaths() override { fs::remove_all(dir); }
  // Creates missing parent folders, writes one byte and returns the path as a string, ready to be
  // compared with a search result.
  std::string touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p).put('x');
    return p.string();
  }
};

TEST_F(FontPaths, FindsFontFilesDownToNineLevels) {
  fs::path deep = dir / "top";
  std::vector<std::string> expected = {touch(dir / "top/A.ttf"), touch(dir / "top/.hidden.otf")};
  touch(dir / "top/readme.txt");
  // The listed folder is level 0, so files in d1 to d9 are found and the one in d10 is not. Each
  // pass extends deep by one folder.
  for (int level = 1; level <= 10; ++level) {
    deep /= "d" + std::to_string(level);
    std::string f = touch(deep / "F.woff2");
    if (level <= 9) expected.push_back(f);
  }
  fs::create_directories(dir / "top/folder.ttf");  // a folder named like a font is not one
  auto found = get_font_paths({(dir / "top").string()});
  EXPECT_EQ(found, std::unordered_set<std::string>(expected.begin(), expected.end()));
}

TEST_F(FontPaths, MissingEmptyAndOverlappingFolders) {
  EXPECT_TRUE(get_font_paths({}).empty());
  EXPECT_TRUE(get_font_paths({(dir / "missing").string()}).empty());
  std::string a = touch(dir / "user/A.ttf");
  std::string b = touch(dir / "user/sub/B.ttf");
  // a folder listed twice, or inside another listed folder, yields each path once
  auto found = get_font_paths(
      {(dir / "user").string(), (dir / "user/sub").string(), (dir / "user").string() + "/"});
  // The root with a trailing slash gives the same path text as the one without. A doubled slash
  // would appear as an extra entry in the set.
  EXPECT_EQ(found, (std::unordered_set<std::string>{a, b}));
}

TEST_F(FontPaths, LinkLoopsEndAndLinkedFilesAreFound) {
  std::string a = touch(dir / "fonts/A.ttf");
  std::string outside = touch(dir / "other/B.otf");
  fs::create_directory_symlink(dir / "fonts", dir / "fonts/loop");
  fs::create_directory_symlink(dir / "other", dir / "fonts/link");
  fs::create_symlink(dir / "other/B.otf", dir / "fonts/C.ttf");
  fs::create_symlink(dir / "nowhere.ttf", dir / "fonts/broken.ttf");
  auto found = get_font_paths({(dir / "fonts").string()});
  // B.otf is found under two paths, through the linked folder and through the linked file C.ttf:
  // folders are searched once, but separate links to a file each count. The loop adds no paths and
  // the broken link is left out.
  EXPECT_EQ(found, (std::unordered_set<std::string>{a, (dir / "fonts/link/B.otf").string(),
                                                    (dir / "fonts/C.ttf").string()}));
}

// A folder that several paths reach is searched once, under the same path
// whatever order the file system lists entries in, so each font is found once.
TEST_F(FontPaths, AFolderReachedBySeveralPathsIsSearchedOnceUnderItsShortest) {
  struct Case {
    std::string name;
    std::vector<std::string> fonts;                           // files made, under dir
    std::vector<std::pair<std::string, std::string>> links;  // link, target; under dir
    std::vector<std::string> roots;
    std::vector<std::string> found;
  };
  // Among paths of equal depth the first by name wins, even though link b is made before link a.
  // Otherwise the path with fewer levels wins: fonts/z is one level down, fonts/1/2/3/deep four.
  // Depth is counted along the path taken, so the link l below eight folders is level 9 and its
  // subfolder sub, at level 10, is not searched.
  const std::vector<Case> cases = {
      {"two links to one folder: the first by name", {"other/X.ttf"}, {{"fonts/b", "other"}, {"fonts/a", "other"}},
       {"fonts"}, {"fonts/a/X.ttf"}},
      {"a link back up adds nothing", {"fonts/A.ttf", "fonts/sub/B.ttf"}, {{"fonts/sub/up", "fonts"}}, {"fonts"},
       {"fonts/A.ttf", "fonts/sub/B.ttf"}},
      {"a folder by its own name, not by a link beside it", {"fonts/real/X.ttf"}, {{"fonts/alias", "fonts/real"}},
       {"fonts"}, {"fonts/real/X.ttf"}},
      {"a shorter path through a link", {"fonts/1/2/3/deep/X.ttf"}, {{"fonts/z", "fonts/1/2/3/deep"}}, {"fonts"},
       {"fonts/z/X.ttf"}},
      {"a font folder that a link in another leads to, by its own name", {"other/X.ttf"}, {{"fonts/l", "other"}},
       {"fonts", "other"}, {"other/X.ttf"}},
      {"the first of two font folders that are one", {"fonts/X.ttf"}, {{"alias", "fonts"}}, {"alias", "fonts"},
       {"alias/X.ttf"}},
      {"nine levels through a link, not ten", {"far/X.ttf", "far/sub/Y.ttf"}, {{"fonts/1/2/3/4/5/6/7/8/l", "far"}},
       {"fonts"}, {"fonts/1/2/3/4/5/6/7/8/l/X.ttf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index in the vector names its folder, which keeps the cases apart. This needs c
    // to be a reference to the element, not a copy.
    fs::path root = dir / std::to_string(&c - cases.data());
    for (const auto& f : c.fonts) touch(root / f);
    for (const auto& [link, target] : c.links) {
      // A link's parent may not exist yet: the first case makes files under "other" only, so
      // "fonts" is created here.
      fs::create_directories((root / link).parent_path());
      fs::create_directory_symlink(root / target, root / link);
    }
    std::vector<std::string> roots;
    for (const auto& r : c.roots) roots.push_back((root / r).string());
    std::unordered_set<std::string> want;
    for (const auto& f : c.found) want.insert((root / f).string());
    EXPECT_EQ(get_font_paths(roots), want);
  }
}

TEST_F(FontPaths, UnlistableFolderIsSkipped) {
  // Permissions don't stop root from listing a folder, so the locked font would be found.
  if (geteuid() == 0) GTEST_SKIP() << "root can list any folder";
  std::string a = touch(dir / "fonts/A.ttf");
  touch(dir / "fonts/locked/B.ttf");
  fs::permissions(dir / "fonts/locked", fs::perms::none);
  auto found = get_font_paths({(dir / "fonts").string()});
  // Restored so that the fixture's destructor can enter the folder and delete it.
  fs::permissions(dir / "fonts/locked", fs::perms::owner_all);
  EXPECT_EQ(found, (std::unordered_set<std::string>{a}));
}

TEST(IsProgramDir, ComparesWithTheDataRootByComponents) {
  std::string root = fontdock::utils::ROOT_PATH->native();
  std::string last = fs::path(root).filename().string();
  std::string upper = root;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(is_program_dir(root));
  EXPECT_TRUE(is_program_dir(root + "/"));
  EXPECT_TRUE(is_program_dir(root + "/."));
  EXPECT_FALSE(is_program_dir(root + "/x"));
  // This path leads back to the same folder, but ".." isn't resolved, so the components differ. A
  // trailing slash or "." adds no component and still matches.
  EXPECT_FALSE(is_program_dir(root + "/../" + last));
  // A root without lower-case letters equals its upper-case copy, and the check for case
  // sensitivity would then contradict the first one.
  if (upper != root) {
    EXPECT_FALSE(is_program_dir(upper));
  }
}
