/*
 * Checks read-only access to files through memory mappings: which paths can be opened, what the
 * bytes are, and what happens when a file shrinks under its mapping. The fixture gives each test
 * its own folder and a helper that puts files into it.
 */
#include "server/utils/mapped_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/server/mac_tree.hpp"

namespace fs = std::filesystem;
using fontdock::utils::MappedFile;

namespace {

class MappedFileTest : public ::testing::Test {
 protected:
  fs::path dir = fontdock::test::make_temp_dir("mapped");
  ~MappedFileTest() override { fs::remove_all(dir); }

  // The unnamed stream is destroyed at the end of its statement, so the bytes are in the file
  // before the path is returned.
  std::string write(const std::string& name, const std::string& bytes) {
    const auto p = dir / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
};

TEST_F(MappedFileTest, MapsRegularFilesOnly) {
  const std::string text = "OTTO and some more bytes";
  auto file = MappedFile::open(write("a.otf", text));
  ASSERT_TRUE(file);
  EXPECT_EQ(std::string(file->bytes().begin(), file->bytes().end()), text);
  EXPECT_FALSE(file->damaged());
  MappedFile moved = std::move(*file);  // the mapping goes along, once
  // Destroys the moved-from object; if it still owned the mapping, the read below would hit
  // unmapped memory.
  file.reset();
  EXPECT_EQ(std::string(moved.bytes().begin(), moved.bytes().end()), text);

  // mmap refuses a length of zero, so an empty file is a case of its own: it opens, with no bytes.
  auto empty = MappedFile::open(write("empty.ttf", ""));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes().empty());

  // A plain open of a FIFO for reading waits for a writer, so a careless check would hang here
  // rather than fail.
  ASSERT_EQ(::mkfifo((dir / "fifo.ttf").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir / "zero.ttf");
  fs::create_directories(dir / "folder.ttf");
  {
    std::ofstream over(dir / "over.ttf");
  }
  // Extends the file without writing its content, one byte past the accepted size.
  fs::resize_file(dir / "over.ttf", MappedFile::kMaxSize + 1);
  for (const char* name : {"fifo.ttf", "zero.ttf", "folder.ttf", "over.ttf", "missing.ttf"})
    EXPECT_FALSE(MappedFile::open((dir / name).string())) << name;
}

// Someone truncates the file while it is mapped: reads past the new end see
// zeros and the mapping says so, where they would otherwise end the process.
TEST_F(MappedFileTest, FileTruncatedWhileMapped) {
  // Asked at run time because page sizes differ, and truncation takes effect on a mapping by whole
  // pages.
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::string path = write("shrinks.ttf", std::string(4 * page, 'x'));
  auto other = MappedFile::open(write("stays.ttf", std::string(2 * page, 'y')));
  auto file = MappedFile::open(path);
  ASSERT_TRUE(file && other);
  EXPECT_EQ(file->bytes()[0], 'x');
  ASSERT_EQ(::truncate(path.c_str(), page), 0);

  EXPECT_EQ(file->bytes()[0], 'x');  // still inside the file
  // Truncating alone sets nothing; the damage is noticed when a lost page is read.
  EXPECT_FALSE(file->damaged());
  // Volatile forces a real read. The address lies in the fourth page, while only the first is
  // left.
  const volatile std::uint8_t* tail = file->bytes().data() + 3 * page + 10;
  EXPECT_EQ(*tail, 0);
  EXPECT_TRUE(file->damaged());
  EXPECT_EQ(other->bytes()[page + 1], 'y');
  EXPECT_FALSE(other->damaged());

  // A later mapping of the same path starts undamaged.
  file.reset();
  auto again = MappedFile::open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes().size(), std::size_t(page));
  EXPECT_FALSE(again->damaged());
}

}  // namespace
