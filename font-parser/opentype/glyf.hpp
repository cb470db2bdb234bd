#pragma once
// Internal pieces shared by the glyf and gvar walkers.
#include <cfloat>
#include <cstdint>
#include <optional>

#include "font-parser/opentype/face.hpp"
#include "font-parser/opentype/outline_sink.hpp"

namespace fontdock::opentype::glyf {

inline constexpr int kMaxDepth = 32;

// The glyf byte range of a glyph, or nothing (no entry, empty or outside glyf).
std::optional<Bytes> glyph_data(const FontFace& face, std::uint16_t glyph);

struct Transform {
  float a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  bool is_identity() const { return a == 1 && b == 0 && c == 0 && d == 1 && e == 0 && f == 0; }
  // `inner` applied first, then `outer`.
  static Transform combine(const Transform& outer, const Transform& inner) {
    return {outer.a * inner.a + outer.c * inner.b, outer.b * inner.a + outer.d * inner.b,
            outer.a * inner.c + outer.c * inner.d, outer.b * inner.c + outer.d * inner.d,
            outer.a * inner.e + outer.c * inner.f + outer.e, outer.b * inner.e + outer.d * inner.f + outer.f};
  }
};

struct BoxF {
  float x_min = FLT_MAX, y_min = FLT_MAX, x_max = -FLT_MAX, y_max = -FLT_MAX;
  void add(float x, float y) {
    if (x < x_min) x_min = x;
    if (y < y_min) y_min = y;
    if (x > x_max) x_max = x;
    if (y > y_max) y_max = y;
  }
  std::optional<GlyphBox> to_box() const;
};

struct GlyphPoint {
  std::int16_t x = 0, y = 0;
  bool on_curve = false;
  bool last = false;  // last point of its contour
};

// A simple glyph's point arrays, checked to lie inside the glyph data.
struct SimpleGlyph {
  Bytes end_points;  // n_contours u16
  std::uint16_t n_contours = 0;
  std::uint16_t n_points = 0;  // 0 for an empty glyph
  Bytes flags, xs, ys;
};
std::optional<SimpleGlyph> parse_simple(Bytes glyph);

// Walks the points of a simple glyph in order; a cheap value to copy.
class PointIter {
 public:
  PointIter() = default;
  explicit PointIter(const SimpleGlyph& g);
  bool next(GlyphPoint& p);

 private:
  const std::uint8_t* flags_ = nullptr;
  const std::uint8_t* xs_ = nullptr;
  const std::uint8_t* ys_ = nullptr;
  const std::uint8_t* ends_ = nullptr;
  std::uint16_t points_left_ = 0;
  std::uint16_t contours_ = 0;
  std::uint16_t contour_index_ = 0;
  std::uint16_t contour_left_ = 0;
  std::uint8_t flag_ = 0;
  std::uint8_t repeat_ = 0;
  std::int16_t x_ = 0, y_ = 0;
};

// One component record of a composite glyph.
struct Component {
  std::uint16_t flags = 0;
  std::uint16_t glyph = 0;
  Transform transform;
};
inline constexpr std::uint16_t kArgsAreXyValues = 0x0002;

class ComponentIter {
 public:
  explicit ComponentIter(Bytes glyph) : c_(glyph, 10) {}
  bool next(Component& out);

 private:
  Cursor c_;
  bool done_ = false;
};

// Turns glyph points into path commands for one drawing context.
class PathBuilder {
 public:
  PathBuilder(OutlineSink& sink, BoxF& box, const Transform& t)
      : sink_(sink), box_(box), t_(t), identity_(t.is_identity()) {}
  const Transform& transform() const { return t_; }
  OutlineSink& sink() { return sink_; }
  BoxF& box() { return box_; }
  void push(float x, float y, bool on_curve, bool last);

 private:
  struct P {
    float x, y;
  };
  static P mid(P a, P b) { return {a.x + (b.x - a.x) * 0.5f, a.y + (b.y - a.y) * 0.5f}; }
  void move_to(P p) { box_.add(p.x, p.y); sink_.begin_contour(p.x, p.y); }
  void line_to(P p) { box_.add(p.x, p.y); sink_.add_line(p.x, p.y); }
  void quad_to(P c, P p) {
    box_.add(c.x, c.y);
    box_.add(p.x, p.y);
    sink_.add_quadratic(c.x, c.y, p.x, p.y);
  }
  void finish_contour();

  OutlineSink& sink_;
  BoxF& box_;
  Transform t_;
  bool identity_;
  P first_on_{}, first_off_{}, last_off_{};
  bool has_first_on_ = false, has_first_off_ = false, has_last_off_ = false;
};

}  // namespace fontdock::opentype::glyf
