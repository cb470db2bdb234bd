/*
 * Turns a glyph number into drawing commands on an OutlineSink and the bounding box of the points
 * sent there. draw_glyph_outline picks the outline source. For static glyf data, walk_static
 * recurses through composites via ComponentIter, and parse_simple measures each simple glyph's
 * arrays before draw_points reads them without bounds checks. The builders of one glyph share a
 * sink and a box, so that box covers all its components. Commands may already have reached the
 * sink when a later component makes the call return nothing.
 */
#include "font-parser/opentype/glyf.hpp"

#include <array>

#include "font-parser/opentype/cff_outline.hpp"
#include "font-parser/opentype/outline.hpp"

namespace fontdock::opentype::glyf {
namespace {


constexpr std::uint16_t kWords = 0x0001;
constexpr std::uint16_t kScale = 0x0008;
constexpr std::uint16_t kMore = 0x0020;
constexpr std::uint16_t kXYScale = 0x0040;
constexpr std::uint16_t kTwoByTwo = 0x0080;


}  // namespace

std::optional<GlyphBox> BoxF::to_box() const {
  auto conv = [](float v, std::int16_t& out) {
    // The negated test also rejects NaN, and it must precede the cast, since converting an
    // out-of-range float to an integer is undefined. A box that no point was added to still holds
    // FLT_MAX and fails here, so it gives no result.
    if (!(v >= -2147483648.0f && v < 2147483648.0f)) return false;
    std::int32_t i = std::int32_t(v);
    if (i < INT16_MIN || i > INT16_MAX) return false;
    out = std::int16_t(i);
    return true;
  };
  GlyphBox b;
  if (conv(x_min, b.x_min) && conv(y_min, b.y_min) && conv(x_max, b.x_max) && conv(y_max, b.y_max)) return b;
  return std::nullopt;
}

std::optional<Bytes> glyph_data(const FontFace& face, std::uint16_t glyph) {
  if (!face.loca || !face.has_glyf || glyph == 0xFFFF) return std::nullopt;
  const LocaTable& l = *face.loca;
  // A glyph needs entries i and i + 1: with a count of 5, glyph 3 is the last one accepted.
  if (std::uint32_t(glyph) + 1 >= l.count) return std::nullopt;
  auto [start, end] = offset_pair(l.offsets, l.long_offsets, glyph);
  if (start >= end || end > face.glyf.size()) return std::nullopt;
  return face.glyf.sub(start, end - start);
}

std::optional<SimpleGlyph> parse_simple(Bytes g) {
  SimpleGlyph s;
  const std::size_t size = g.size();
  if (size < 10) return std::nullopt;
  const std::uint8_t* base = g.data();
  s.n_contours = be16(base);
  std::size_t ends_len = std::size_t(s.n_contours) * 2;
  if (size - 10 < ends_len) return std::nullopt;
  s.end_points = Bytes(base + 10, ends_len);
  std::uint16_t last = s.n_contours ? be16(base + 10 + ends_len - 2) : 0;
  // An end index of 0xFFFF would make 65536 points, which n_points cannot hold.
  if (last == 0xFFFF) return std::nullopt;
  std::uint32_t total = std::uint32_t(last) + 1;
  if (total == 1) return s;  // a lone point draws nothing
  const std::uint8_t* p = base + 10 + ends_len;
  const std::uint8_t* end = base + size;
  if (end - p < 2) return std::nullopt;
  std::size_t instructions = be16(p);
  p += 2;
  if (std::size_t(end - p) < instructions) return std::nullopt;
  p += instructions;
  const std::uint8_t* flags = p;
  // Bytes per point of the x array (low half) and the y array (high half).
  static constexpr auto kLens = [] {
    // Both lengths are summed in one 64-bit add. Flag 0x02 gives x = 1 and y = 2, stored as 1 | (2
    // << 32). At most 65535 points of 2 bytes keep the low half from carrying into the high half.
    std::array<std::uint64_t, 64> t{};
    for (unsigned f = 0; f < 64; ++f) {
      std::uint64_t x = (f & kXShort) ? 1 : (f & kXSame) ? 0 : 2;
      std::uint64_t y = (f & kYShort) ? 1 : (f & kYSame) ? 0 : 2;
      t[f] = x | (y << 32);
    }
    return t;
  }();
  std::uint32_t done = 0;
  std::uint64_t lens = 0;
  while (done < total) {
    if (p == end) return std::nullopt;
    std::uint8_t f = *p++;
    std::uint32_t run = 1;
    if (f & kRepeat) {
      if (p == end) return std::nullopt;
      run = std::uint32_t(*p++) + 1;
      // A run may not pass the last point. With 5 points, a first flag with repeat byte 3 covers 4
      // and leaves 1.
      if (run > total - done) return std::nullopt;
    }
    lens += run * kLens[f & 0x3F];
    done += run;
  }
  std::size_t x_len = std::uint32_t(lens), y_len = lens >> 32;
  std::size_t left = std::size_t(end - p);
  if (left < x_len || left - x_len < y_len) return std::nullopt;
  s.flags = Bytes(flags, std::size_t(p - flags));
  s.xs = Bytes(p, x_len);
  s.ys = Bytes(p + x_len, y_len);
  s.n_points = std::uint16_t(total);
  return s;
}

namespace {

// The points of a simple glyph as whole contours; see PointIter for the rules.
template <bool Identity>
void draw_points_as(const SimpleGlyph& g, PathBuilder& b) {
  const std::uint8_t* fp = g.flags.data();
  const std::uint8_t* xp = g.xs.data();
  const std::uint8_t* yp = g.ys.data();
  const std::uint8_t* ends = g.end_points.data();
  std::uint8_t flag = 0, repeat = 0;
  std::int16_t x = 0, y = 0;
  auto next = [&](float& px, float& py) {
    step_flag(flag, repeat, fp);
    step_coordinate(flag, kXShort, kXSame, xp, x);
    step_coordinate(flag, kYShort, kYSame, yp, y);
    px = x;
    py = y;
    return (flag & kOnCurve) != 0;
  };
  std::uint32_t left = g.n_points;
  std::uint16_t prev = 0;
  // Working copy of the box. It has to be stored back before any push, because push grows the
  // builder's own box.
  BoxF box = b.box();
  for (std::uint16_t c = 0; c < g.n_contours && left != 0; ++c) {
    std::uint16_t e = be16(ends + std::size_t(c) * 2);
    // End indices 3 and 7 give two contours of 4 points. An end that does not increase still
    // counts as 1 point, matching PointIter::next.
    std::uint32_t n = c == 0 ? std::uint32_t(e) + 1 : e > prev ? std::uint32_t(e - prev) : 1;
    prev = e;
    if (n > left) {
      // Runs past the last point: the contour is never closed.
      b.box() = box;
      for (; left != 0; --left) {
        float px, py;
        bool on = next(px, py);
        b.push(px, py, on, false);
      }
      return;
    }
    b.contour<Identity>(n, next, box);
    left -= n;
  }
  b.box() = box;
}

}  // namespace

// Identity is tested once per glyph here, so the per-point loop carries no such branch.
void draw_points(const SimpleGlyph& g, PathBuilder& b) {
  if (b.identity())
    draw_points_as<true>(g, b);
  else
    draw_points_as<false>(g, b);
}

// contour_left_ counts the points after the current one, so the first end index serves unchanged.
// Entry 0 is thereby used up and contour_index_ starts at 1. An empty glyph may have no end points
// to read, hence the test.
PointIter::PointIter(const SimpleGlyph& g)
    : flags_(g.flags.data()),
      xs_(g.xs.data()),
      ys_(g.ys.data()),
      ends_(g.end_points.data()),
      points_left_(g.n_points),
      contours_(g.n_contours),
      contour_index_(1),
      contour_left_(g.n_points ? be16(g.end_points.data()) : 0) {}


bool ComponentIter::next(Component& out) {
  if (done_) return false;
  // Reads go through a copy, and c_ advances only once the whole record has been read.
  Cursor c = c_;
  std::uint16_t flags = c.u16();
  std::uint16_t glyph = c.u16();
  Transform t;
  float e, f;
  if (flags & kWords) {
    e = c.i16();
    f = c.i16();
  } else {
    e = c.i8();
    f = c.i8();
  }
  // Without this flag the arguments are still read, to keep the cursor in step, but the offset
  // stays 0.
  if (flags & kArgsAreXyValues) {
    t.e = e;
    t.f = f;
  }
  // Signed fixed point with 14 fraction bits: 0x4000 is 1.0 and 0xC000 is -1.0.
  auto f2dot14 = [&c] { return float(c.i16()) / 16384.0f; };
  if (flags & kTwoByTwo) {
    t.a = f2dot14();
    t.b = f2dot14();
    t.c = f2dot14();
    t.d = f2dot14();
  } else if (flags & kXYScale) {
    t.a = f2dot14();
    t.d = f2dot14();
  } else if (flags & kScale) {
    t.a = f2dot14();
    t.d = t.a;
  }
  if (!c.ok()) {
    done_ = true;
    return false;
  }
  c_ = c;
  // The final record is still returned; the following call gives false.
  if (!(flags & kMore)) done_ = true;
  out = {flags, glyph, t};
  return true;
}



namespace {

bool walk_static(const FontFace& face, Bytes data, int depth, PathBuilder& b) {
  // Bounds the recursion, so a composite that refers to itself ends in failure.
  if (depth >= kMaxDepth) return false;
  if (data.size() < 10) return false;
  std::int16_t n = data.i16(0);
  if (n > 0) {
    auto g = parse_simple(data);
    if (!g) return false;
    draw_points(*g, b);
    return true;
  }
  if (n < 0) {
    ComponentIter comps(data);
    Component c;
    while (comps.next(c)) {
      auto child = glyph_data(face, c.glyph);
      // A component without data is skipped, whereas one that fails to parse fails the whole
      // glyph.
      if (!child) continue;
      PathBuilder cb(b.sink(), b.box(), Transform::combine(b.transform(), c.transform));
      if (!walk_static(face, *child, depth + 1, cb)) return false;
    }
  }
  return true;
}

}  // namespace

// Defined in gvar.cpp.
void draw_variable(const FontFace& face, std::uint16_t glyph, OutlineSink& sink, BoxF& box);

}  // namespace fontdock::opentype::glyf

namespace fontdock::opentype {

std::optional<GlyphBox> draw_glyph_outline(const FontFace& face, std::uint16_t glyph, OutlineSink& sink) {
  // Variable fonts come first because they carry glyf data too. draw_variable reports no failure,
  // so the box alone decides the result.
  if (face.gvar) {
    if (!face.has_glyf) return std::nullopt;
    glyf::BoxF box;
    glyf::draw_variable(face, glyph, sink, box);
    return box.to_box();
  }
  if (face.has_glyf) {
    auto data = glyf::glyph_data(face, glyph);
    if (!data) return std::nullopt;
    glyf::BoxF box;
    glyf::PathBuilder b(sink, box, glyf::Transform{});
    if (!glyf::walk_static(face, *data, 0, b)) return std::nullopt;
    return box.to_box();
  }
  if (face.cff) {
    auto r = outline_cff_glyph(*face.cff, glyph, sink);
    if (!r) return std::nullopt;
    return r.box();
  }
  if (face.cff2) {
    auto r = outline_cff2_glyph(*face.cff2, face.coords(), glyph, sink);
    if (!r) return std::nullopt;
    return r.box();
  }
  return std::nullopt;
}

}  // namespace fontdock::opentype
