#pragma once
// Internal pieces shared by the glyf and gvar walkers.
#include <cfloat>
#include <cstdint>
#include <optional>

#include "font-parser/opentype/face.hpp"
#include "font-parser/opentype/outline_sink.hpp"

namespace fontdock::opentype::glyf {

inline constexpr int kMaxDepth = 32;
inline constexpr std::uint8_t kOnCurve = 0x01;
inline constexpr std::uint8_t kXShort = 0x02;
inline constexpr std::uint8_t kYShort = 0x04;
inline constexpr std::uint8_t kRepeat = 0x08;
inline constexpr std::uint8_t kXSame = 0x10;
inline constexpr std::uint8_t kYSame = 0x20;
inline std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }

// One flag step of a simple glyph: a new flag, with its repeat count when it
// has one, or the last flag once more.
inline void step_flag(std::uint8_t& flag, std::uint8_t& repeat, const std::uint8_t*& at) {
  if (repeat == 0) {
    flag = *at++;
    if (flag & kRepeat) repeat = *at++;
  } else {
    --repeat;
  }
}

// One coordinate step of a simple glyph: a short delta with its sign in the
// `same` bit, a repeat of the previous value, or a full 16-bit delta.
inline void step_coordinate(std::uint8_t flag, std::uint8_t short_bit, std::uint8_t same_bit,
                            const std::uint8_t*& at, std::int16_t& value) {
  if (flag & short_bit) {
    std::int16_t v = *at++;
    value = std::int16_t(value + ((flag & same_bit) ? v : -v));
  } else if (!(flag & same_bit)) {
    value = std::int16_t(value + std::int16_t(be16(at)));
    at += 2;
  }
}

// Entries i and i + 1 of a loca-style offset array: u32 values, or u16 values
// that hold the offset divided by 2. The caller checks that both exist.
struct OffsetPair {
  std::uint32_t start, end;
};
inline OffsetPair offset_pair(Bytes offsets, bool long_offsets, std::uint16_t i) {
  if (long_offsets) return {offsets.u32(std::size_t(i) * 4), offsets.u32(std::size_t(i) * 4 + 4)};
  return {std::uint32_t(offsets.u16(std::size_t(i) * 2)) * 2, std::uint32_t(offsets.u16(std::size_t(i) * 2 + 2)) * 2};
}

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
    // Written as selects so that they compile to min/max instructions.
    x_min = x < x_min ? x : x_min;
    y_min = y < y_min ? y : y_min;
    x_max = x > x_max ? x : x_max;
    y_max = y > y_max ? y : y_max;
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
  bool identity() const { return identity_; }
  OutlineSink& sink() { return sink_; }
  BoxF& box() { return box_; }
  // One point at a time, from an empty contour state; `last` ends the contour.
  void push(float x, float y, bool on_curve, bool last);
  // A whole contour of n >= 1 points, each read by next(x, y) which gives its
  // on-curve flag. Sends the same commands as push, with fewer tests per point.
  // The box grows in `box`, a copy the caller keeps in registers and stores back.
  template <bool Identity, class Next>
  void contour(std::uint32_t n, Next&& next, BoxF& box);

 private:
  struct P {
    float x, y;
  };
  static P mid(P a, P b) { return {a.x + (b.x - a.x) * 0.5f, a.y + (b.y - a.y) * 0.5f}; }
  template <bool Identity>
  P map(float x, float y) const {
    if constexpr (Identity) return {x, y};
    return {t_.a * x + t_.c * y + t_.e, t_.b * x + t_.d * y + t_.f};
  }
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

// Draws the points of a simple glyph: whole contours through PathBuilder::contour;
// a contour cut short by the point count (contour ends that do not increase)
// goes point by point and stays open.
void draw_points(const SimpleGlyph& g, PathBuilder& b);

// Hot per-point paths, inline so both walkers get them inlined.
// The flag and coordinate arrays were measured by parse_simple with the same
// rules, so these reads stay inside them.
inline bool PointIter::next(GlyphPoint& p) {
  if (points_left_ == 0) return false;
  --points_left_;
  step_flag(flag_, repeat_, flags_);
  step_coordinate(flag_, kXShort, kXSame, xs_, x_);
  step_coordinate(flag_, kYShort, kYSame, ys_, y_);
  p.x = x_;
  p.y = y_;
  p.on_curve = (flag_ & kOnCurve) != 0;
  // Contour sizes: entry 0 + 1, then the difference of entries, at least 1.
  if (contour_left_ == 0) {
    p.last = true;
    if (contour_index_ < contours_) {
      std::uint16_t end = be16(ends_ + std::size_t(contour_index_) * 2);
      std::uint16_t prev = be16(ends_ + std::size_t(contour_index_ - 1) * 2);
      contour_left_ = end > prev ? std::uint16_t(end - prev - 1) : 0;
    }
    if (contour_index_ < 0xFFFF) ++contour_index_;
  } else {
    p.last = false;
    --contour_left_;
  }
  return true;
}

inline void PathBuilder::push(float x, float y, bool on_curve, bool last) {
  P p{x, y};
  if (!identity_) p = {t_.a * x + t_.c * y + t_.e, t_.b * x + t_.d * y + t_.f};
  if (!has_first_on_) {
    if (on_curve) {
      first_on_ = p;
      has_first_on_ = true;
      move_to(p);
    } else if (has_first_off_) {
      first_on_ = mid(first_off_, p);
      has_first_on_ = true;
      last_off_ = p;
      has_last_off_ = true;
      move_to(first_on_);
    } else {
      first_off_ = p;
      has_first_off_ = true;
    }
  } else if (has_last_off_) {
    if (on_curve) {
      has_last_off_ = false;
      quad_to(last_off_, p);
    } else {
      P prev = last_off_;
      last_off_ = p;
      quad_to(prev, mid(prev, p));
    }
  } else if (on_curve) {
    line_to(p);
  } else {
    last_off_ = p;
    has_last_off_ = true;
  }
  if (last) finish_contour();
}

// The box grows by every point handed to the sink; midpoints are left out as
// they lie between two points that are handed over too.
template <bool Identity, class Next>
inline void PathBuilder::contour(std::uint32_t n, Next&& next, BoxF& box) {
  float x, y;
  bool on = next(x, y);
  P first = map<Identity>(x, y);
  P first_on, first_off{}, last_off{};
  bool has_first_off = false, has_last_off = false;
  std::uint32_t i = 1;
  if (on) {
    first_on = first;
    box.add(first.x, first.y);
    sink_.begin_contour(first.x, first.y);
  } else if (n == 1) {
    sink_.close_contour();  // a lone off-curve point draws nothing
    return;
  } else {
    first_off = first;
    has_first_off = true;
    box.add(first.x, first.y);
    on = next(x, y);
    P p = map<Identity>(x, y);
    box.add(p.x, p.y);
    i = 2;
    if (on) {
      first_on = p;
    } else {
      first_on = mid(first, p);
      last_off = p;
      has_last_off = true;
    }
    sink_.begin_contour(first_on.x, first_on.y);
  }
  for (; i < n; ++i) {
    on = next(x, y);
    P p = map<Identity>(x, y);
    box.add(p.x, p.y);
    if (has_last_off) {
      if (on) {
        has_last_off = false;
        sink_.add_quadratic(last_off.x, last_off.y, p.x, p.y);
      } else {
        P m = mid(last_off, p);
        sink_.add_quadratic(last_off.x, last_off.y, m.x, m.y);
        last_off = p;
      }
    } else if (on) {
      sink_.add_line(p.x, p.y);
    } else {
      last_off = p;
      has_last_off = true;
    }
  }
  if (has_first_off) {
    if (has_last_off) {
      P m = mid(last_off, first_off);
      sink_.add_quadratic(last_off.x, last_off.y, m.x, m.y);
    }
    sink_.add_quadratic(first_off.x, first_off.y, first_on.x, first_on.y);
  } else if (has_last_off) {
    sink_.add_quadratic(last_off.x, last_off.y, first_on.x, first_on.y);
  } else {
    sink_.add_line(first_on.x, first_on.y);
  }
  sink_.close_contour();
}

inline void PathBuilder::finish_contour() {
  if (has_first_off_ && has_last_off_) {
    has_last_off_ = false;
    quad_to(last_off_, mid(last_off_, first_off_));
  }
  if (has_first_on_) {
    if (has_first_off_)
      quad_to(first_off_, first_on_);
    else if (has_last_off_)
      quad_to(last_off_, first_on_);
    else
      line_to(first_on_);
  }
  has_first_on_ = has_first_off_ = has_last_off_ = false;
  sink_.close_contour();
}

}  // namespace fontdock::opentype::glyf
