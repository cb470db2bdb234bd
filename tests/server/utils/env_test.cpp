/*
 * Checks how environment variables select the operating system, the edition and the data folders.
 * The system and edition tests follow the variables as they change, whereas the data paths are
 * computed once per process and then stay. Tests of those paths therefore run in child processes
 * and report through the exit code or the folders they leave.
 */
#include "server/utils/env.hpp"

#include "tests/server/utils/test_env.hpp"

#include <gtest/gtest.h>

using namespace fontdock::utils;
using namespace fontdock::testing;

TEST(Env, OperatingSystemAndEditionTests) {
  struct Case {
    const char* os;   // nullptr: unset
    const char* env;  // nullptr: unset
    bool windows, mac, linux_, dev, prod;
  };
  // An unset or invalid OS_TYPE counts as mac, but an unknown value counts as no system at all.
  // Matching is case-sensitive, so "Mac" yields false for all three. Plain "prod" is not an i18n
  // edition either.
  const Case cases[] = {
      {nullptr, nullptr, false, true, false, false, false},
      {"mac", "prod", false, true, false, false, false},
      {"Mac", "Prod", false, false, false, false, false},
      {"windows", "i18n-dev", true, false, false, true, false},
      {"linux", "i18n-prod", false, false, true, false, true},
      {"\xff", "\xff", false, true, false, false, false},  // not valid UTF-8: as unset
  };
  for (const auto& c : cases) {
    ScopedEnv os("OS_TYPE", c.os);
    ScopedEnv env("PROGRAM_ENVIRONMENT", c.env);
    EXPECT_EQ(is_windows(), c.windows) << (c.os ? c.os : "unset");
    EXPECT_EQ(is_mac(), c.mac) << (c.os ? c.os : "unset");
    EXPECT_EQ(is_linux(), c.linux_) << (c.os ? c.os : "unset");
    EXPECT_EQ(is_i18n_dev(), c.dev);
    EXPECT_EQ(is_i18n_prod(), c.prod);
  }
}

TEST(Env, JoinPath) {
  // A slash is added only where the base lacks one, and an empty base adds none, so "x" stays
  // relative.
  EXPECT_EQ(join_path("/", "cacheFonts"), "/cacheFonts");
  EXPECT_EQ(join_path("/a/b", "cacheFonts"), "/a/b/cacheFonts");
  EXPECT_EQ(join_path("/a/b/", "x"), "/a/b/x");
  EXPECT_EQ(join_path("", "x"), "x");
}

TEST(Env, RootPathFallsBackToTheWorkingDirectory) {
  TempDir t;
  ScopedCwd cwd(t.path());
  ScopedEnv root("ROOT_PATH", nullptr);
  // Compared with current_path() and not t.path(), which could name the same folder through a
  // link.
  EXPECT_EQ(get_root_path(), std::filesystem::current_path());
  ScopedEnv set("ROOT_PATH", "/x/y");
  EXPECT_EQ(get_root_path(), "/x/y");
}

TEST(Env, DataPathsAreFixedOnFirstUse) {
  // In this style the child starts the test program afresh instead of continuing from a fork, so
  // it inherits no paths computed earlier.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process per data root: the paths are computed once per process.
  for (const char* root : {"/", "/a/b"}) {
    // The expected prefix for "/" is empty, giving "/fontsInfo" and not "//fontsInfo". After the
    // paths are read, both variables change and the old results must hold. ROOT_PATH itself is
    // first read only then, so it must have been fixed while the other paths were derived from it.
    EXPECT_EXIT(
        {
          setenv("ROOT_PATH", root, 1);
          setenv("PROGRAM_ENVIRONMENT", "i18n-prod", 1);
          std::string r = root == std::string("/") ? "" : root;
          bool ok = *FONTS_INFO_DIR == r + "/fontsInfo" && *FONT_INFO_JSON == r + "/fontsInfo/fontInfo.json" &&
                    *CONFIG_JSON == r + "/fontsInfo/config.json" && *CACHE_FONTS_DIR == r + "/cacheFonts" &&
                    *CACHE_FONT_ITEMS_JSON == r + "/cacheFonts/cacheFontItems2.json" &&
                    *PATH_SVG_DIR == r + "/pathSvg" && IS_I18N.get();
          setenv("ROOT_PATH", "/elsewhere", 1);
          setenv("PROGRAM_ENVIRONMENT", "prod", 1);
          ok = ok && *ROOT_PATH == root && *CACHE_FONTS_DIR == r + "/cacheFonts" && IS_I18N.get();
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << root;
  }
}

TEST(Env, CheckDirectoriesCreatesTheDataFolders) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again from the top, so it must arrive at the same folder as the
  // parent, which inspects the result.
  SharedTempDir t;
  auto root = t.path() / "deep" / "root";
  std::filesystem::create_directories(root);
  // A regular file occupies one of the three names. The check must leave it alone, still create
  // the other two folders and return normally.
  write_file(root / "cacheFonts", "a file in the way");
  EXPECT_EXIT(
      {
        setenv("ROOT_PATH", root.c_str(), 1);
        check_directories();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(std::filesystem::is_directory(root / "fontsInfo"));
  EXPECT_TRUE(std::filesystem::is_regular_file(root / "cacheFonts"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "pathSvg"));
}
