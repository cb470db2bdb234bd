// libFuzzer target: loads every face of arbitrary bytes and draws every glyph at the
// default coordinates and at pseudo-random ones, with advances at both.
#include <cstddef>
#include <cstdint>
#include <span>

#include "font-parser/opentype/advance.hpp"
#include "font-parser/opentype/cff_outline.hpp"
#include "font-parser/opentype/face.hpp"
#include "font-parser/opentype/outline.hpp"

namespace {

using namespace fontdock::opentype;

// Touches every value so that nothing is optimised away.
class CheckingSink : public OutlineSink {
 public:
  float sum = 0;
  void begin_contour(float x, float y) override { sum += x + y; }
  void add_line(float x, float y) override { sum += x + y; }
  void add_quadratic(float x1, float y1, float x, float y) override { sum += x1 + y1 + x + y; }
  void add_cubic(float x1, float y1, float x2, float y2, float x, float y) override {
    sum += x1 + y1 + x2 + y2 + x + y;
  }
  void close_contour() override {}
};

// A small deterministic generator seeded from the input, so a crash replays.
struct Rng {
  std::uint64_t s;
  std::uint32_t next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return std::uint32_t(s >> 33);
  }
};

void draw_all(const FontFace& face, CheckingSink& sink) {
  for (std::uint32_t g = 0; g < face.num_glyphs; ++g) {
    draw_glyph_outline(face, std::uint16_t(g), sink);
    horizontal_advance(face, std::uint16_t(g));
  }
  // The CFF2 programs also see coordinates when the face has no fvar to carry them.
  if (face.cff2 && face.coordinate_count == 0) {
    const std::int16_t coords[3] = {16384, -8192, 5000};
    for (std::uint32_t g = 0; g < face.num_glyphs; ++g)
      outline_cff2_glyph(*face.cff2, coords, std::uint16_t(g), sink);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  Rng rng{size};
  for (std::size_t i = 0; i < size && i < 64; ++i) rng.s = rng.s * 31 + data[i];
  for (std::uint32_t index = 0; index < 4; ++index) {
    auto face = load_face(bytes, index);
    if (!face) break;
    CheckingSink sink;
    draw_all(*face, sink);
    if (face->coordinate_count > 0) {
      for (std::uint16_t a = 0; a < face->coordinate_count; ++a)
        face->coordinates[a] = std::int16_t(int(rng.next() % 32769) - 16384);
      draw_all(*face, sink);
    }
  }
  return 0;
}
