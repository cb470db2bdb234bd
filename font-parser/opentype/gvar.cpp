// Glyph variations: tuple scalars, packed points and deltas, inferred deltas,
// component and phantom point deltas.
#include <array>

#include "font-parser/opentype/glyf.hpp"
#include "font-parser/opentype/outline.hpp"

namespace fontdock::opentype::glyf {
namespace {

constexpr int kMaxTuples = 32;

// Packed point numbers: yields the stored values (differences) in order.
// The readers and tuples have no member initialisers: a glyph's tuple array is
// left uninitialised on the stack and each kept tuple is filled in whole.
struct PointReader {
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::uint16_t left;  // values not yet read
  std::uint8_t run_left;
  bool words;

  bool next(std::uint16_t& v) {
    if (left == 0) return false;
    if (run_left == 0) {
      std::uint8_t control = *p++;
      words = (control & 0x80) != 0;
      run_left = std::uint8_t((control & 0x7F) + 1);
    }
    if (words) {
      v = std::uint16_t((p[0] << 8) | p[1]);
      p += 2;
    } else {
      v = *p++;
    }
    --run_left;
    --left;
    return true;
  }
};

// Reads a packed point number list at `pos` of `d`. On success `count` is the
// number of points (0: all points), `reader` walks the values and `pos` moves past
// the list. The list is checked whole here so the reader needs no checks.
bool read_points(Bytes d, std::size_t& pos, std::uint16_t& count, PointReader& reader) {
  std::size_t start = pos;
  if (!d.has(pos, 1)) return false;
  std::uint32_t n = d.u8(pos++);
  if (n & 0x80) {
    if (!d.has(pos, 1)) return false;
    n = ((n & 0x7F) << 8) | d.u8(pos++);
  }
  std::size_t values = pos;
  std::uint32_t sum = 0;
  while (sum < n) {
    if (!d.has(pos, 1)) return false;
    std::uint8_t control = d.u8(pos++);
    std::uint32_t run = (control & 0x7F) + 1u;
    std::size_t size = run * ((control & 0x80) ? 2 : 1);
    if (sum + run > n || !d.has(pos, size)) return false;
    pos += size;
    sum += run;
  }
  if (pos - start > 0xFFFF) return false;
  count = std::uint16_t(n);
  reader = PointReader{d.data() + values, d.data() + pos, std::uint16_t(n), 0, false};
  return true;
}

// Which points a tuple's list references: pass the first value, then each
// further value v passes v - 1 points; after the list, every point counts.
struct SetPoints {
  PointReader r;
  std::uint16_t unref;

  void start() {
    std::uint16_t v = 0;
    unref = r.next(v) ? v : 0;
  }
  bool next() {
    if (unref != 0) {
      --unref;
      return false;
    }
    std::uint16_t v;
    if (r.next(v)) {
      unref = v;
      if (unref != 0) --unref;
    }
    return true;
  }
};

// Packed deltas of one axis, at most `left` of them, scaled by the tuple scalar.
struct DeltaReader {
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::uint32_t left;
  std::uint8_t run_left;
  std::uint8_t kind;  // 0x80 zeros, 0x40 words, 0 bytes

  bool next_raw(std::int32_t& v) {
    if (left == 0) return false;
    if (run_left == 0) {
      if (p >= end) return done();
      std::uint8_t control = *p++;
      kind = control & 0xC0;
      run_left = std::uint8_t((control & 0x3F) + 1);
    }
    if (kind & 0x80) {
      v = 0;
    } else if (kind & 0x40) {
      if (end - p < 2) return done();
      v = std::int16_t((p[0] << 8) | p[1]);
      p += 2;
    } else {
      if (end - p < 1) return done();
      v = std::int8_t(*p++);
    }
    --run_left;
    --left;
    return true;
  }
  bool done() {
    left = 0;
    return false;
  }
};

struct Ref {
  std::int16_t x, y;
  float dx, dy;
};

struct Tuple {
  float scalar;
  bool all_points;
  SetPoints set;
  DeltaReader xs, ys;
  bool has_last;
  Ref last;
  // State at the start of the current contour, for inferred deltas.
  SetPoints c_set;
  DeltaReader c_xs, c_ys;
  // Results of the contour scans of inferred deltas, kept while they stay valid
  // so that a long run of unreferenced points costs one scan, not one each.
  // 0: not scanned, 1: found, 2: none.
  std::uint8_t tail_state;  // last reference of the contour (used before its first one)
  std::uint8_t next_state;  // first reference after the point; valid below next_index
  std::uint8_t wrap_state;  // first reference of the contour
  std::uint32_t next_index;
  Ref tail_ref, next_ref, wrap_ref;

  bool pair(float& dx, float& dy) {
    std::int32_t x, y;
    if (!xs.next_raw(x) || !ys.next_raw(y)) return false;
    dx = float(x) * scalar;
    dy = float(y) * scalar;
    return true;
  }
  // One delta pair of a component or phantom point: no interpolation.
  bool component_pair(float& dx, float& dy) {
    if (!all_points && !set.next()) return false;
    return pair(dx, dy);
  }
  void mark_contour_start() {
    c_set = set;
    c_xs = xs;
    c_ys = ys;
    tail_state = next_state = wrap_state = 0;
  }
};

struct Tuples {
  Tuple t[kMaxTuples];
  int count = 0;

  PointDelta component_delta() {
    PointDelta d;
    for (int i = 0; i < count; ++i) {
      float dx, dy;
      if (t[i].component_pair(dx, dy)) {
        d.dx += dx;
        d.dy += dy;
      }
    }
    return d;
  }
};

float tuple_scalar(const std::int16_t* coords, std::uint16_t axes, Bytes peak, Bytes start, Bytes end,
                   bool intermediate) {
  float scalar = 1.0f;
  for (std::uint16_t i = 0; i < axes; ++i) {
    std::int32_t v = coords[i];
    std::int32_t p = peak.i16(std::size_t(i) * 2);
    if (p == 0 || v == p) continue;
    if (intermediate) {
      std::int32_t s = start.i16(std::size_t(i) * 2);
      std::int32_t e = end.i16(std::size_t(i) * 2);
      if (s > p || p > e || (s < 0 && 0 < e)) continue;
      if (v < s || v > e) return 0.0f;
      if (v < p && p != s)
        scalar *= float(v - s) / float(p - s);
      else if (v > p && p != e)
        scalar *= float(e - v) / float(e - p);
    } else {
      if (v == 0 || v < std::min(0, p) || v > std::max(0, p)) return 0.0f;
      scalar *= float(v) / float(p);
    }
  }
  return scalar;
}

// Reads the variation data of a glyph with `n` points (or components) and keeps
// the tuples that apply at the face's coordinates.
bool read_variations(const FontFace& face, std::uint16_t glyph, std::uint16_t n, Tuples& out) {
  out.count = 0;
  const GvarTable& g = *face.gvar;
  if (face.coordinate_count != g.axis_count || glyph == 0xFFFF) return false;
  if (std::uint32_t(glyph) + 1 > g.glyph_count) return false;
  auto [start, end] = offset_pair(g.offsets, g.long_offsets, glyph);
  if (start == end) return true;
  if (end < start || end > g.data.size()) return false;
  Bytes d = g.data.sub(start, end - start);
  if (d.size() <= 3) return false;
  std::uint16_t count_field = d.u16(0);
  std::uint16_t data_offset = d.u16(2);
  bool shared_points = (count_field & 0x8000) != 0;
  int tuple_count = count_field & 0x0FFF;
  if (tuple_count == 0 || tuple_count > kMaxTuples) return false;
  if (data_offset > d.size()) return false;
  if (std::uint32_t(n) + 4 > 0xFFFF) return false;
  std::uint32_t all_count = std::uint32_t(n) + 4;

  std::size_t serial = data_offset;
  PointReader shared{};
  std::uint16_t shared_count = 0;
  bool has_shared = false;
  if (shared_points) {
    if (!read_points(d, serial, shared_count, shared)) return false;
    has_shared = shared_count != 0;
  }

  const std::uint16_t axes = g.axis_count;
  const std::int16_t* coords = face.coordinates.data();
  std::size_t header = 4;
  for (int i = 0; i < tuple_count; ++i) {
    if (!d.has(header, 4)) return false;
    std::uint16_t size = d.u16(header);
    std::uint16_t index = d.u16(header + 2);
    header += 4;
    std::size_t axes_len = std::size_t(axes) * 2;
    Bytes peak;
    if (index & 0x8000) {
      if (!d.has(header, axes_len)) return false;
      peak = d.sub(header, axes_len);
      header += axes_len;
    } else {
      std::uint32_t at = std::uint32_t(index & 0x0FFF) * axes;
      if (at > 0xFFFF || !g.shared_tuples.has(std::size_t(at) * 2, axes_len)) return false;
      peak = g.shared_tuples.sub(std::size_t(at) * 2, axes_len);
    }
    Bytes istart, iend;
    bool intermediate = (index & 0x4000) != 0;
    if (intermediate) {
      if (!d.has(header, axes_len * 2)) return false;
      istart = d.sub(header, axes_len);
      iend = d.sub(header + axes_len, axes_len);
      header += axes_len * 2;
    }
    float scalar = tuple_scalar(coords, axes, peak, istart, iend, intermediate);
    std::size_t tuple_start = serial;
    serial += size;
    if (!(scalar > 0.0f)) continue;

    Tuple& t = out.t[out.count];
    t = Tuple{};
    t.all_points = true;
    t.scalar = scalar;
    std::size_t pos = tuple_start;
    std::uint32_t deltas;
    if (index & 0x2000) {
      std::uint16_t count;
      PointReader r;
      if (!read_points(d, pos, count, r)) return false;
      if (count == 0) {
        deltas = all_count;
      } else {
        t.all_points = false;
        t.set.r = r;
        deltas = count;
      }
    } else if (has_shared) {
      t.all_points = false;
      t.set.r = shared;
      deltas = shared_count;
    } else {
      deltas = all_count;
    }
    if (pos - tuple_start > size) return false;
    if (!d.has(tuple_start, size)) return false;
    const std::uint8_t* p = d.data() + pos;
    const std::uint8_t* e = d.data() + tuple_start + size;
    t.xs = DeltaReader{p, e, deltas, 0, 0};
    // The y deltas follow the x deltas.
    DeltaReader skip = t.xs;
    std::int32_t v;
    while (skip.next_raw(v)) {
    }
    t.ys = DeltaReader{skip.p, e, deltas, 0, 0};
    if (skip.run_left != 0) {
      // The x deltas ended inside a run: y continues that run.
      t.ys.run_left = skip.run_left;
      t.ys.kind = skip.kind;
    }
    if (!t.all_points) t.set.start();
    ++out.count;
  }
  return true;
}

PointDelta infer_axis_pair(const Ref& prev, const Ref& next, const GlyphPoint& cur) {
  auto one = [](std::int32_t p, std::int32_t q, std::int32_t t, float dp, float dq) -> float {
    if (p == q) return dp == dq ? dp : 0.0f;
    if (t <= std::min(p, q)) return p < q ? dp : dq;
    if (t >= std::max(p, q)) return p > q ? dp : dq;
    std::int32_t ts = t - p, qs = q - p;
    if (ts < INT16_MIN || ts > INT16_MAX || qs < INT16_MIN || qs > INT16_MAX) return 0.0f;
    float r = float(ts) / float(qs);
    return (1.0f - r) * dp + r * dq;
  };
  return {one(prev.x, next.x, cur.x, prev.dx, next.dx), one(prev.y, next.y, cur.y, prev.dy, next.dy)};
}

// Scans points from `it` to the end of the contour for referenced points of
// tuple `t` (whose readers stand at the same place); stops at the first when `first`.
// `index` is the index of the first scanned point; gives 1 and sets `out` when found, else 2.
std::uint8_t scan_refs(const Tuple& t, PointIter it, SetPoints set, DeltaReader xs, DeltaReader ys, bool first,
                       std::uint32_t index, Ref& out, std::uint32_t& out_index) {
  std::uint8_t state = 2;
  GlyphPoint p;
  for (; it.next(p); ++index) {
    std::int32_t dx, dy;
    if (set.next() && xs.next_raw(dx) && ys.next_raw(dy)) {
      out = {p.x, p.y, float(dx) * t.scalar, float(dy) * t.scalar};
      out_index = index;
      state = 1;
      if (first) break;
    }
    if (p.last) break;
  }
  return state;
}

// Delta of an unreferenced point of tuple `t` (the point at `index`): interpolated
// between the nearest referenced points of its contour. `after` and the tuple's
// readers stand just past the current point; `contour` stands at the contour's first point.
PointDelta infer(Tuple& t, const GlyphPoint& cur, std::uint32_t index, const PointIter& after,
                 const PointIter& contour) {
  std::uint32_t unused;
  Ref prev;
  if (t.has_last) {
    prev = t.last;
  } else {
    // Before the contour's first reference: the last reference after the point.
    if (cur.last) return {};
    if (t.tail_state == 0) t.tail_state = scan_refs(t, after, t.set, t.xs, t.ys, false, 0, t.tail_ref, unused);
    if (t.tail_state != 1) return {};
    prev = t.tail_ref;
  }

  if (!cur.last) {
    if (t.next_state == 0 || (t.next_state == 1 && index >= t.next_index))
      t.next_state = scan_refs(t, after, t.set, t.xs, t.ys, true, index + 1, t.next_ref, t.next_index);
    if (t.next_state == 1) return infer_axis_pair(prev, t.next_ref, cur);
  }
  if (t.wrap_state == 0) t.wrap_state = scan_refs(t, contour, t.c_set, t.c_xs, t.c_ys, true, 0, t.wrap_ref, unused);
  return infer_axis_pair(prev, t.wrap_state == 1 ? t.wrap_ref : prev, cur);
}

// What a glyph's variation data does at the default location (every coordinate
// 0): fail as read_variations would, leave every point in place, or move some.
// Only headers are read; a tuple applies there only when all its peaks are 0 or
// through an intermediate region, and then read_variations does the rest.
enum class AtDefault { Fails, Inert, Moves };

AtDefault variations_at_default(const FontFace& face, std::uint16_t glyph, std::uint16_t n) {
  const GvarTable& g = *face.gvar;
  if (face.coordinate_count != g.axis_count || glyph == 0xFFFF) return AtDefault::Fails;
  if (std::uint32_t(glyph) + 1 > g.glyph_count) return AtDefault::Fails;
  auto [start, end] = offset_pair(g.offsets, g.long_offsets, glyph);
  if (start == end) return AtDefault::Inert;
  if (end < start || end > g.data.size()) return AtDefault::Fails;
  Bytes d = g.data.sub(start, end - start);
  if (d.size() <= 3) return AtDefault::Fails;
  const std::uint8_t* p = d.data();
  std::uint16_t count_field = be16(p);
  std::uint16_t data_offset = be16(p + 2);
  int tuple_count = count_field & 0x0FFF;
  if (tuple_count == 0 || tuple_count > kMaxTuples) return AtDefault::Fails;
  if (data_offset > d.size()) return AtDefault::Fails;
  if (std::uint32_t(n) + 4 > 0xFFFF) return AtDefault::Fails;
  if (count_field & 0x8000) {
    std::size_t serial = data_offset;
    std::uint16_t count;
    PointReader shared;
    if (!read_points(d, serial, count, shared)) return AtDefault::Fails;
  }
  const std::uint16_t axes = g.axis_count;
  const std::size_t axes_len = std::size_t(axes) * 2;
  std::size_t header = 4;
  for (int i = 0; i < tuple_count; ++i) {
    if (!d.has(header, 4)) return AtDefault::Fails;
    std::uint16_t index = be16(p + header + 2);
    header += 4;
    const std::uint8_t* peak;
    if (index & 0x8000) {
      if (!d.has(header, axes_len)) return AtDefault::Fails;
      peak = p + header;
      header += axes_len;
    } else {
      std::uint32_t at = std::uint32_t(index & 0x0FFF) * axes;
      if (at > 0xFFFF || !g.shared_tuples.has(std::size_t(at) * 2, axes_len)) return AtDefault::Fails;
      peak = g.shared_tuples.data() + std::size_t(at) * 2;
    }
    if (index & 0x4000) {
      if (!d.has(header, axes_len * 2)) return AtDefault::Fails;
      float scalar = tuple_scalar(face.coordinates.data(), axes, Bytes(peak, axes_len), d.sub(header, axes_len),
                                  d.sub(header + axes_len, axes_len), true);
      header += axes_len * 2;
      if (scalar > 0.0f) return AtDefault::Moves;
      continue;
    }
    // Without an intermediate region a peak other than 0 makes the scalar 0.
    bool all_zero = true;
    for (std::uint16_t a = 0; a < axes && all_zero; ++a) all_zero = be16(peak + std::size_t(a) * 2) == 0;
    if (all_zero) return AtDefault::Moves;
  }
  return AtDefault::Inert;
}

// The component records of a composite, held at 0xFFFF: a count that wrapped
// would pass the point count check and pair deltas with the wrong components.
std::uint16_t component_count(Bytes data) {
  std::uint32_t count = 0;
  ComponentIter comps(data);
  Component c;
  while (count < 0xFFFF && comps.next(c)) ++count;
  return std::uint16_t(count);
}

bool at_default_location(const FontFace& face) {
  for (std::uint16_t i = 0; i < face.coordinate_count; ++i)
    if (face.coordinates[i] != 0) return false;
  return true;
}

bool walk_variable(const FontFace& face, std::uint16_t glyph, Bytes data, int depth, PathBuilder& b,
                   bool at_default);

// A simple glyph moved by its tuples. Apart so that the tuples take no stack
// in the walk's own (recursive) frame.
[[gnu::noinline]] bool draw_moved(const FontFace& face, std::uint16_t glyph, const SimpleGlyph& g, PathBuilder& b) {
  Tuples tuples;
  if (!read_variations(face, glyph, g.n_points, tuples)) return false;
  if (tuples.count == 0) {
    draw_points(g, b);
    return true;
  }
  PointIter it(g);
  PointIter contour = it;
  for (int i = 0; i < tuples.count; ++i) tuples.t[i].mark_contour_start();
  GlyphPoint p;
  for (std::uint32_t index = 0; it.next(p); ++index) {
    float x = p.x, y = p.y;
    for (int i = 0; i < tuples.count; ++i) {
      Tuple& t = tuples.t[i];
      float dx, dy;
      if (t.all_points) {
        if (t.pair(dx, dy)) {
          x += dx;
          y += dy;
        }
        continue;
      }
      if (t.set.next() && t.pair(dx, dy)) {
        t.last = {p.x, p.y, dx, dy};
        t.has_last = true;
        x += dx;
        y += dy;
      } else {
        PointDelta d = infer(t, p, index, it, contour);
        x += d.dx;
        y += d.dy;
      }
      if (p.last) t.has_last = false;
    }
    b.push(x, y, p.on_curve, p.last);
    if (p.last) {
      contour = it;
      for (int i = 0; i < tuples.count; ++i) tuples.t[i].mark_contour_start();
    }
  }
  return true;
}

// The components of a composite; `tuples` gives each its delta, none: no delta.
bool walk_components(const FontFace& face, Bytes data, int depth, PathBuilder& b, Tuples* tuples, bool at_default) {
  ComponentIter comps(data);
  Component c;
  while (comps.next(c)) {
    PointDelta d = tuples ? tuples->component_delta() : PointDelta{};
    Transform t = b.transform();
    if (c.flags & kArgsAreXyValues) t = Transform::combine(t, Transform{1, 0, 0, 1, d.dx, d.dy});
    t = Transform::combine(t, c.transform);
    auto child = glyph_data(face, c.glyph);
    if (!child) continue;
    PathBuilder cb(b.sink(), b.box(), t);
    if (!walk_variable(face, c.glyph, *child, depth + 1, cb, at_default)) return false;
  }
  return true;
}

[[gnu::noinline]] bool walk_moved_components(const FontFace& face, std::uint16_t glyph, std::uint16_t count, Bytes data,
                                             int depth, PathBuilder& b, bool at_default) {
  Tuples tuples;
  if (!read_variations(face, glyph, count, tuples)) return false;
  return walk_components(face, data, depth, b, &tuples, at_default);
}

bool walk_variable(const FontFace& face, std::uint16_t glyph, Bytes data, int depth, PathBuilder& b,
                   bool at_default) {
  if (depth >= kMaxDepth) return false;
  if (data.size() < 10) return false;
  std::int16_t n = data.i16(0);
  if (n > 0) {
    auto g = parse_simple(data);
    if (!g) return false;
    if (at_default) {
      AtDefault v = variations_at_default(face, glyph, g->n_points);
      if (v == AtDefault::Fails) return false;
      if (v == AtDefault::Inert) {
        draw_points(*g, b);
        return true;
      }
    }
    return draw_moved(face, glyph, *g, b);
  }
  if (n < 0) {
    if (at_default) {
      // Records take at least 6 bytes: below this size there are too few of them
      // for the count to matter to the check, so they need no counting.
      constexpr std::size_t kCountMatters = 6 * std::size_t(0xFFFF - 4);
      AtDefault v = variations_at_default(face, glyph, data.size() < kCountMatters ? 0 : component_count(data));
      if (v == AtDefault::Fails) return false;
      if (v == AtDefault::Inert) return walk_components(face, data, depth, b, nullptr, at_default);
    }
    return walk_moved_components(face, glyph, component_count(data), data, depth, b, at_default);
  }
  return false;
}

}  // namespace

void draw_variable(const FontFace& face, std::uint16_t glyph, OutlineSink& sink, BoxF& box) {
  auto data = glyph_data(face, glyph);
  if (!data) return;
  PathBuilder b(sink, box, Transform{});
  walk_variable(face, glyph, *data, 0, b, at_default_location(face));
}

}  // namespace fontdock::opentype::glyf

namespace fontdock::opentype {

std::optional<std::array<PointDelta, 4>> phantom_point_deltas(const FontFace& face, std::uint16_t glyph) {
  using namespace glyf;
  if (!face.has_glyf || !face.gvar) return std::nullopt;
  std::uint16_t n = 0;
  if (auto data = glyph_data(face, glyph); data && data->size() >= 10) {
    std::int16_t contours = data->i16(0);
    if (contours > 0) {
      if (auto g = parse_simple(*data)) n = g->n_points;
    } else if (contours < 0) {
      n = component_count(*data);
    }
  }
  if (at_default_location(face)) {
    AtDefault v = variations_at_default(face, glyph, n);
    if (v == AtDefault::Fails) return std::nullopt;
    if (v == AtDefault::Inert) return std::array<PointDelta, 4>{};
  }
  Tuples tuples;
  if (!read_variations(face, glyph, n, tuples)) return std::nullopt;
  for (std::uint16_t i = 0; i < n; ++i) tuples.component_delta();
  std::array<PointDelta, 4> out;
  for (auto& d : out) d = tuples.component_delta();
  return out;
}

}  // namespace fontdock::opentype
