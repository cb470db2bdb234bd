#include "font-parser/opentype/glyf.hpp"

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
  if (std::uint32_t(glyph) + 1 >= l.count) return std::nullopt;
  auto [start, end] = offset_pair(l.offsets, l.long_offsets, glyph);
  if (start >= end || end > face.glyf.size()) return std::nullopt;
  return face.glyf.sub(start, end - start);
}

std::optional<SimpleGlyph> parse_simple(Bytes g) {
  SimpleGlyph s;
  if (g.size() < 10) return std::nullopt;
  s.n_contours = std::uint16_t(g.i16(0));
  std::size_t pos = 10;
  if (!g.has(pos, std::size_t(s.n_contours) * 2)) return std::nullopt;
  s.end_points = g.sub(pos, std::size_t(s.n_contours) * 2);
  pos += std::size_t(s.n_contours) * 2;
  std::uint16_t last = s.end_points.u16((std::size_t(s.n_contours) - 1) * 2);
  if (last == 0xFFFF) return std::nullopt;
  std::uint16_t total = std::uint16_t(last + 1);
  if (total == 1) return s;  // a lone point draws nothing
  if (!g.has(pos, 2)) return std::nullopt;
  std::uint16_t instructions = g.u16(pos);
  pos += 2;
  if (!g.has(pos, instructions)) return std::nullopt;
  pos += instructions;
  std::size_t flags_start = pos;
  std::uint32_t done = 0, x_len = 0, y_len = 0;
  while (done < total) {
    if (!g.has(pos, 1)) return std::nullopt;
    std::uint8_t f = g.u8(pos++);
    std::uint32_t run = 1;
    if (f & kRepeat) {
      if (!g.has(pos, 1)) return std::nullopt;
      run = std::uint32_t(g.u8(pos++)) + 1;
      if (run > total - done) return std::nullopt;
    }
    x_len += run * ((f & kXShort) ? 1 : (f & kXSame) ? 0 : 2);
    y_len += run * ((f & kYShort) ? 1 : (f & kYSame) ? 0 : 2);
    done += run;
  }
  std::size_t flags_len = pos - flags_start;
  if (!g.has(pos, x_len) || !g.has(pos + x_len, y_len)) return std::nullopt;
  s.flags = g.sub(flags_start, flags_len);
  s.xs = g.sub(pos, x_len);
  s.ys = g.sub(pos + x_len, y_len);
  s.n_points = total;
  return s;
}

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
  if (flags & kArgsAreXyValues) {
    t.e = e;
    t.f = f;
  }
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
  if (!(flags & kMore)) done_ = true;
  out = {flags, glyph, t};
  return true;
}



namespace {

bool walk_static(const FontFace& face, Bytes data, int depth, PathBuilder& b) {
  if (depth >= kMaxDepth) return false;
  if (data.size() < 10) return false;
  std::int16_t n = data.i16(0);
  if (n > 0) {
    auto g = parse_simple(data);
    if (!g) return false;
    PointIter it(*g);
    GlyphPoint p;
    while (it.next(p)) b.push(p.x, p.y, p.on_curve, p.last);
    return true;
  }
  if (n < 0) {
    ComponentIter comps(data);
    Component c;
    while (comps.next(c)) {
      auto child = glyph_data(face, c.glyph);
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
