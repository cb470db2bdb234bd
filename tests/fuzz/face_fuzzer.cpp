// libFuzzer target: loads every face of arbitrary bytes and draws every glyph at the
// default coordinates, at pseudo-random ones, and at user values set as the previews
// set them (fvar normalisation, then avar): the named instances of the input and
// pseudo-random values around each axis's range; advances at each.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <utility>

#include "font-parser/opentype/advance.hpp"
#include "font-parser/opentype/cff_outline.hpp"
#include "font-parser/opentype/face.hpp"
#include "font-parser/opentype/outline.hpp"
#include "font-parser/opentype/variation.hpp"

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
    const std::size_t n = face.cff2->var_store ? std::min<std::size_t>(face.cff2->var_store->axis_count, 3) : 3;
    for (std::uint32_t g = 0; g < face.num_glyphs; ++g)
      outline_cff2_glyph(*face.cff2, std::span(coords, n), std::uint16_t(g), sink);
  }
}

// How often the run moved a face through fvar (and avar): printed at exit so that
// scripts/fuzz-smoke can tell that its seeds still reach the previews' variation path.
struct VariationCount {
  unsigned long long set = 0, with_avar = 0;
  ~VariationCount() { std::fprintf(stderr, "variation coordinates set: %llu, with avar: %llu\n", set, with_avar); }
} variation_count;

using UserValues = std::array<std::pair<Tag, float>, kMaxCoordinates>;

// Moves the face to user values as a preview does and draws there.
void draw_at(FontFace& face, const UserValues& values, std::size_t count, CheckingSink& sink) {
  if (!set_variation_coordinates(face, std::span(values.data(), count))) return;
  ++variation_count.set;
  if (face.avar) ++variation_count.with_avar;
  draw_all(face, sink);
}

// The first named instances, read as the font reader reads them.
void draw_instances(FontFace& face, CheckingSink& sink) {
  const FvarTable& fvar = *face.fvar;
  const std::size_t axes = std::min<std::size_t>(fvar.axis_count, kMaxCoordinates);
  const std::size_t record = 4 + 4 * std::size_t(fvar.axis_count);
  for (std::uint16_t i = 0; i < fvar.instance_count && i < 2; ++i) {
    const std::size_t at = std::size_t(i) * fvar.instance_size;
    if (!fvar.instances.has(at, record)) break;
    UserValues values{};
    for (std::size_t a = 0; a < axes; ++a) {
      auto axis = fvar_axis(face, std::uint16_t(a));
      values[a] = {axis ? axis->tag : 0, float(double(fvar.instances.i32(at + 4 + 4 * a)) / 65536.0)};
    }
    draw_at(face, values, axes, sink);
  }
}

// One value per axis: an end, the default, or a point in or somewhat beyond the range.
void draw_user_values(FontFace& face, CheckingSink& sink, Rng& rng) {
  const std::size_t axes = std::min<std::size_t>(face.fvar->axis_count, kMaxCoordinates);
  UserValues values{};
  for (std::size_t a = 0; a < axes; ++a) {
    auto axis = fvar_axis(face, std::uint16_t(a));
    if (!axis) continue;
    const float lo = axis->min_value, hi = axis->max_value, range = hi - lo;
    float v;
    switch (rng.next() % 4) {
      case 0: v = lo; break;
      case 1: v = hi; break;
      case 2: v = axis->default_value; break;
      default: v = lo - range / 4 + range * 1.5f * float(rng.next() % 65537) / 65536.0f; break;
    }
    values[a] = {axis->tag, v};
  }
  draw_at(face, values, axes, sink);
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
    if (face->fvar) {
      draw_instances(*face, sink);
      draw_user_values(*face, sink, rng);
    }
  }
  return 0;
}
