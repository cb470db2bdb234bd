/*
 * Checks how a font file on disk becomes a FontInfo, through build_font_info and build_font_infos,
 * and how one parsed face becomes its entry and two preview SVG files, through get_font_info.
 * Helpers copy fixture fonts into folders of a temporary Mac tree, because the folder decides a
 * file's tag and how its faces are counted. The tree and the data root are made on first use and
 * then shared, so the tests also share one preview folder. A test that clears or blocks that
 * folder has to leave a state in which the next one can create it again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "server/utils/env.hpp"
#include "server/utils/get_font_info.hpp"
#include "server/utils/logging.hpp"
#include "tests/font-parser/fixtures.hpp"
#include "tests/server/mac_tree.hpp"

namespace u = fontdock::utils;
namespace fs = std::filesystem;
using fontdock::testing::fixture;

namespace {

// The data root (and with it the preview folder) is fixed once per process.
const fs::path& data_root() {
  static const fs::path root = [] {
    auto dir = fontdock::test::make_temp_dir("records-root");
    setenv("ROOT_PATH", dir.c_str(), 1);
    // The exit handler needs a string that still exists when it runs. This one is complete before
    // the handler is registered, so it is destroyed after it; root is completed later and would
    // already be gone.
    static const std::string keep = dir.string();
    std::atexit([] { fs::remove_all(keep); });
    return dir;
  }();
  return root;
}

// The system font folders are fixed on first use, so one Mac tree serves the process.
fontdock::test::MacTree& mac_tree() {
  static fontdock::test::MacTree tree;
  return tree;
}

fs::path svg_dir() {
  // Called for its side effect: it sets ROOT_PATH before the preview path is read.
  data_root();
  return u::PATH_SVG_DIR.get();
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

std::string copy_to(const std::string& fixture_name, const std::string& folder) {
  fs::create_directories(folder);
  const std::string to = folder + "/" + fixture_name;
  fs::copy_file(fixture(fixture_name), to, fs::copy_options::overwrite_existing);
  return to;
}

// Unwraps a result that should be a FontInfo. ADD_FAILURE only records the error text; the
// std::get after it then throws, which ends the test.
u::FontInfo info_of(const std::string& path) {
  auto r = u::build_font_info(path);
  if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << *e;
  return std::get<u::FontInfo>(std::move(r));
}

}  // namespace

TEST(BuildFontInfo, ErrorsOfOneFile) {
  auto& mac = mac_tree();
  const std::string dir = mac.home() + "/fonts";
  // A folder with a font file's name passes the check of the extension and fails only at reading,
  // unlike notes.txt, which is refused by its name.
  fs::create_directories(dir + "/x.ttf");
  std::ofstream(dir + "/notes.txt") << "notes";
  // Results come back in the order of the paths, and a file that fails does not stop those after
  // it.
  const auto results = u::build_font_infos({dir + "/missing.ttf", dir + "/notes.txt", dir + "/x.ttf",
                                            copy_to("not_a_font.ttf", dir)});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(std::get<std::string>(results[0]), "Fail to get metadata: No such file or directory (os error 2)");
  EXPECT_EQ(std::get<std::string>(results[1]), dir + "/notes.txt is not a font file path");
  EXPECT_EQ(std::get<std::string>(results[2]), "Fail to read font file: " + dir + "/x.ttf");
  // A readable file without any face is not an error: it gives a FontInfo with an empty face list.
  const auto& empty = std::get<u::FontInfo>(results[3]);
  EXPECT_EQ(empty.file_type, "file");
  EXPECT_EQ(empty.size, fs::file_size(dir + "/not_a_font.ttf"));
  EXPECT_EQ(empty.tag, "user");
  EXPECT_TRUE(empty.info.empty());
}

// Only regular files are read, and none of them may block or grow without
// bound: a FIFO, a device behind a link and a file beyond 4 GiB are files that
// cannot be read; an empty file and a linked non-font file hold no faces.
TEST(BuildFontInfo, FilesThatAreNotRegularFonts) {
  auto& mac = mac_tree();
  const std::string dir = mac.home() + "/odd";
  const std::string outside = mac.home() + "/outside";
  fs::create_directories(dir);
  fs::create_directories(outside);
  // Nobody writes to this FIFO, so a plain open for reading would hang the test rather than fail
  // it.
  ASSERT_EQ(::mkfifo((dir + "/stuck.ttf").c_str(), 0644), 0);
  // Reading this device never reaches an end, so a read until end of file would grow without
  // limit.
  fs::create_symlink("/dev/zero", dir + "/zero.ttf");
  {
    std::ofstream huge(dir + "/huge.ttf");
  }
  // 2^32 + 1 is 4294967297 bytes, one more than 4 GiB.
  fs::resize_file(dir + "/huge.ttf", (std::uintmax_t(1) << 32) + 1);  // sparse: costs no disk
  std::ofstream(dir + "/empty.otf").flush();
  std::ofstream(outside + "/secret.txt") << "root:x:0:0";
  fs::create_symlink(outside + "/secret.txt", dir + "/shadow.otf");

  struct Case {
    std::string name;
    bool readable;
  } cases[] = {{"stuck.ttf", false}, {"zero.ttf", false},  {"huge.ttf", false},
               {"empty.otf", true},  {"shadow.otf", true}};
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name;
    const auto result = u::build_font_info(path);
    if (!c.readable) {
      ASSERT_TRUE(std::holds_alternative<std::string>(result)) << path;
      EXPECT_EQ(std::get<std::string>(result), "Fail to read font file: " + path);
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so std::get<std::string> does
    // not throw on a good result.
    ASSERT_TRUE(std::holds_alternative<u::FontInfo>(result)) << path << ": " << std::get<std::string>(result);
    const auto& info = std::get<u::FontInfo>(result);
    EXPECT_EQ(info.file_type, "file") << path;
    // file_size follows links, so shadow.otf has the 10 bytes of the text behind it.
    EXPECT_EQ(info.size, fs::file_size(path)) << path;
    EXPECT_TRUE(info.info.empty()) << path;
  }
}

TEST(BuildFontInfo, FacesByFolderTag) {
  auto& mac = mac_tree();
  const std::string user = mac.home() + "/fonts";
  const std::string ziyou = mac.home() + "/Library/Application Support/VaruZaru/CoreSync/plugins/livetype/.r";
  const std::string ifonts = mac.home() + "/Library/Application Support/ifonts_client/CoreSync/font";
  const std::string system = mac.real("/Library/Fonts");
  // The folder decides more than the tag: var_instances.ttf gives three faces, one per named
  // instance, in the user folder, but a single face in the ziyou and ifonts folders.
  struct Case {
    std::string file, folder, tag;
    std::size_t faces;
    bool is_system;
  } cases[] = {
      {"collection.ttc", user, "user", 3, false},
      {"var_instances.ttf", user, "user", 3, false},
      {"var_instances.ttf", ziyou, "ziyou", 1, false},
      {"var_instances.ttf", ifonts, "ifonts", 1, false},
      {"var_no_instances.ttf", ifonts, "ifonts", 1, false},
      {"latin2048.ttf", system, "system", 1, true},
  };
  for (const auto& c : cases) {
    const std::string path = copy_to(c.file, c.folder);
    const auto info = info_of(path);
    EXPECT_EQ(info.tag, c.tag) << path;
    EXPECT_EQ(info.font_path, path);
    ASSERT_EQ(info.info.size(), c.faces) << path;
    for (const auto& face : info.info) {
      EXPECT_EQ(face.path, path);
      EXPECT_EQ(face.is_system, c.is_system);
    }
    // Through the all-faces walk a variable font is one face, still variable.
    if (c.file.rfind("var_", 0) == 0 && c.faces == 1) {
      EXPECT_TRUE(info.info[0].is_variable);
    }
  }
}

TEST(BuildFontInfo, PreviewFilesAndCoverUrl) {
  auto& mac = mac_tree();
  const auto dir = svg_dir();
  fs::remove_all(dir);  // recreated by the first face
  const std::string path = copy_to("collection.ttc", mac.home() + "/fonts");
  const auto info = info_of(path);
  ASSERT_EQ(info.info.size(), 3u);
  const auto& face = info.info[0];
  EXPECT_EQ(face.postscript_name, "CollOne-Regular");
  const std::string family = dir.string() + "/CollOne-Regular-family.svg";
  const std::string style = dir.string() + "/CollOne-Regular-style.svg";
  EXPECT_EQ(face.cover_url, family + "?style=" + style);
  const auto bytes = fontdock::testing::read_file(path);
  // Parsing the same bytes directly gives the expected SVG text, so the files must hold the
  // parser's output unchanged.
  const auto records = fontdock::font_parser::font_parse(bytes, false, false);
  EXPECT_EQ(slurp(family), records[0].family_svg);
  EXPECT_EQ(slurp(style), records[0].style_svg);

  // A family name with a character the font lacks: no files, no cover.
  const auto missing = info_of(copy_to("missing_glyph.ttf", mac.home() + "/fonts"));
  ASSERT_EQ(missing.info.size(), 1u);
  EXPECT_EQ(missing.info[0].cover_url, "");
  EXPECT_FALSE(fs::exists(dir / "Slash_Name-AB-style.svg"));
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().extension(), ".svg") << e.path();
}

TEST(BuildFontInfo, PreviewNamesStayInTheFolder) {
  const auto dir = svg_dir();
  fontdock::font_parser::FontRecord r;
  // The length is given because the text holds a zero byte, at which a plain literal would end.
  r.postscript_name = std::string("A/B\0C/../x", 10);
  r.family_svg = "<svg>family</svg>";
  r.style_svg = "<svg>style</svg>";
  const auto d = u::get_font_info(r, "/fonts/a.ttf");
  // Each slash and the zero byte become "_" while the dots stay. Without a slash, ".." is only
  // part of a file name and cannot lead out of the folder.
  const std::string stem = dir.string() + "/A_B_C_.._x";
  EXPECT_EQ(d.cover_url, stem + "-family.svg?style=" + stem + "-style.svg");
  EXPECT_EQ(slurp(stem + "-family.svg"), "<svg>family</svg>");
  EXPECT_EQ(slurp(stem + "-style.svg"), "<svg>style</svg>");
  EXPECT_EQ(d.postscript_name, r.postscript_name);
}

TEST(BuildFontInfo, PreviewFolderThatIsAFile) {
  const auto dir = svg_dir();
  const auto log = data_root() / "test.log";
  ASSERT_FALSE(u::install_log_file(log, 0, false));
  fs::remove_all(dir);
  // A plain file at the folder's path keeps any preview from being created below it.
  std::ofstream(dir) << "in the way";
  fontdock::font_parser::FontRecord r;
  r.postscript_name = "Foo-Bold";
  r.family_svg = r.style_svg = "<svg/>";
  r.weight = 700;
  const auto d = u::get_font_info(r, "/fonts/foo.ttf");
  EXPECT_EQ(d.cover_url, "");
  // The failure costs only the cover; the other fields are still filled in.
  EXPECT_EQ(d.weight, 700.0f);
  // The log is shared by the process, so it is taken down before the file is read and before
  // another test installs its own.
  u::uninstall_log();
  const std::string text = slurp(log);
  EXPECT_NE(text.find("WARN"), std::string::npos) << text;
  EXPECT_NE(text.find("vellox_service_core::server::utils::get_font_info"), std::string::npos) << text;
  EXPECT_NE(text.find("[get_font_info] Fail to save svg file: " + dir.string() + "/Foo-Bold-family.svg, " +
                      dir.string() + "/Foo-Bold-style.svg"),
            std::string::npos)
      << text;
  // Frees the path so that a later test can have the folder created again.
  fs::remove(dir);
}

// A preview folder that cannot be examined fails the previews, not the face.
TEST(BuildFontInfo, PreviewFolderThatIsALinkLoop) {
  const auto dir = svg_dir();
  const auto log = data_root() / "loop.log";
  ASSERT_FALSE(u::install_log_file(log, 0, false));
  fs::remove_all(dir);
  // The link points to itself, so asking for its status gives an error instead of "exists" or "not
  // found".
  fs::create_symlink(dir, dir);
  fontdock::font_parser::FontRecord r;
  r.postscript_name = "Foo-Bold";
  r.family_svg = r.style_svg = "<svg/>";
  const auto d = u::get_font_info(r, "/fonts/foo.ttf");
  EXPECT_EQ(d.cover_url, "");
  EXPECT_EQ(d.postscript_name, "Foo-Bold");
  u::uninstall_log();
  // remove deletes the link itself and does not follow it, so the loop does no harm here.
  fs::remove(dir);
  const std::string text = slurp(log);
  EXPECT_NE(text.find("[get_font_info] Fail to create svg directory: " + dir.string()), std::string::npos) << text;
}

// Faces with one PostScript name written from several threads: every file is
// one writer's whole text, and no temporary file stays behind.
TEST(BuildFontInfo, SameNameFromManyWriters) {
  const auto dir = svg_dir();
  fs::remove_all(dir);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      fontdock::font_parser::FontRecord r;
      r.postscript_name = "Shared-Name";
      // Each thread writes its own letter, from 'a' to 'h', so a file mixed from two writers would
      // show two letters.
      r.family_svg = std::string(200000, char('a' + t));
      r.style_svg = std::string(100000, char('a' + t));
      for (int i = 0; i < 20; ++i) u::get_font_info(r, "/fonts/shared.ttf");
    });
  for (auto& t : threads) t.join();
  const std::string family = slurp(dir / "Shared-Name-family.svg");
  ASSERT_EQ(family.size(), 200000u);
  // Any of the threads may have written last, so the first letter says which text to expect.
  EXPECT_EQ(family, std::string(200000, family[0]));
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++files;
    EXPECT_EQ(e.path().extension(), ".svg") << e.path();
  }
  EXPECT_EQ(files, 2u);
}
