// Loading a face and drawing its glyphs must not allocate: the test executable
// counts the allocations made by the calling thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "font-parser/opentype/advance.hpp"
#include "font-parser/opentype/cmap.hpp"
#include "font-parser/opentype/face.hpp"
#include "font-parser/opentype/outline.hpp"
#include "font-parser/opentype/variation.hpp"
#include "test_support.hpp"

namespace {
// One counter per thread, so work on other threads does not disturb the comparison.
thread_local std::size_t allocations = 0;
}

// Replaces the global operator for the whole executable; the default array form ends up here too.
// It takes memory from malloc, as using new would recurse, and asks for at least 1 byte because
// new must not return null.
void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace fontdock::opentype {
namespace {

// Does nothing with the path, so an allocation counted while drawing cannot come from the sink.
class NullSink : public OutlineSink {
 public:
  void begin_contour(float, float) override {}
  void add_line(float, float) override {}
  void add_quadratic(float, float, float, float) override {}
  void add_cubic(float, float, float, float, float, float) override {}
  void close_contour() override {}
};

TEST(NoAllocation, LoadingAndDrawing) {
  std::size_t probe = allocations;
  // The volatile pointer keeps the compiler from removing the new and delete pair, which would
  // leave the counter unchanged.
  int* volatile kept = new int(1);
  delete kept;
  std::size_t probed = allocations;
  ASSERT_EQ(probed, probe + 1) << "the counting allocator is not in use";
  const char* files[] = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                         "/usr/share/fonts/truetype/inter-vf/Inter.var.ttf",
                         "/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf",
                         "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"};
  for (const char* path : files) {
    auto bytes = testing::read_file(path);
    ASSERT_FALSE(bytes.empty()) << path;
    NullSink sink;
    // Counting starts after the file is read, since filling the vector allocates.
    std::size_t before = allocations;
    std::size_t glyphs = 0;
    // Tries up to three faces of a collection; a single font leaves the loop at index 1.
    for (std::uint32_t index = 0; index < 3; ++index) {
      auto face = load_face(bytes, index);
      if (!face) break;
      if (face->fvar) {
        std::pair<Tag, float> v[] = {{make_tag("wght"), 700.0f}};
        set_variation_coordinates(*face, v);
      }
      auto a = lookup_glyph(*face, 'a');
      // The 32-bit counter cannot wrap when a font has close to 65535 glyphs.
      for (std::uint32_t g = 0; g < face->num_glyphs; g += 7) {
        draw_glyph_outline(*face, std::uint16_t(g), sink);
        horizontal_advance(*face, std::uint16_t(g));
        ++glyphs;
      }
      EXPECT_TRUE(a) << path;
    }
    // Taken before the checks below, whose own work is not to be counted.
    std::size_t after = allocations;
    EXPECT_GT(glyphs, 0u);
    EXPECT_EQ(after, before) << path;
  }
}

}  // namespace
}  // namespace fontdock::opentype
