#include "font-parser/opentype/cff_outline.hpp"

#include <cfloat>
#include <cstddef>
#include <optional>

#include "font-parser/opentype/var_store.hpp"

namespace fontdock::opentype {

namespace {

constexpr int kMaxDepth = 10;
constexpr std::uint32_t kCffStack = 48;
constexpr std::uint32_t kCff2Stack = 513;
constexpr std::uint32_t kMaxRegions = 64;

// Standard Encoding: character code to SID (codes without a character give 0).
constexpr std::uint8_t kStandardEncoding[256] = {
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   1,   2,   3,   4,   5,   6,
    7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,
    26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,
    45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,
    64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,  81,  82,
    83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,  0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   96,  97,  98,  99,  100, 101, 102, 103, 104, 105,
    106, 107, 108, 109, 110, 0,   111, 112, 113, 114, 0,   115, 116, 117, 118, 119, 120, 121, 122,
    0,   123, 0,   124, 125, 126, 127, 128, 129, 130, 131, 0,   132, 133, 0,   134, 135, 136, 137,
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   138, 0,   139,
    0,   0,   0,   0,   140, 141, 142, 143, 0,   0,   0,   0,   0,   144, 0,   0,   0,   145, 0,
    0,   146, 147, 148, 149, 0,   0,   0,   0};

// A float in [-2^31, 2^31) truncated toward zero; NaN and values outside fail.
bool to_int(float v, std::int32_t& out) {
  if (!(v >= -2147483648.0f && v < 2147483648.0f)) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

std::int32_t subr_bias(std::uint32_t count) {
  if (count < 1240) return 107;
  if (count < 33900) return 1131;
  return 32768;
}

using Status = std::optional<CffError>;

template <bool Cff2>
class Interpreter {
 public:
  explicit Interpreter(OutlineSink& sink) : sink_(sink) {}

  const CffTable* cff = nullptr;
  const Cff2Table* cff2 = nullptr;
  std::span<const std::int16_t> coords;
  std::uint16_t glyph = 0;
  const CffIndex* local = nullptr;
  bool endchar_seen = false;

  Status compute_scalars(std::uint32_t index) {
    if (!cff2->var_store) return CffError::BadVariationDataIndex;
    auto regions = item_variation_data_regions(*cff2->var_store, std::uint16_t(index));
    if (!regions) return CffError::BadVariationDataIndex;
    std::size_t count = regions->size() / 2;
    if (count > kMaxRegions) return CffError::TooManyRegions;
    for (std::size_t i = 0; i < count; ++i) {
      auto scalar = region_scalar(*cff2->var_store, regions->u16(i * 2), coords);
      if (!scalar) return CffError::BadVariationDataIndex;
      scalars_[i] = *scalar;
    }
    num_scalars_ = std::uint32_t(count);
    return std::nullopt;
  }

  Status run(Bytes prog, int depth);

  CffResult finish() const {
    if (bx0_ == FLT_MAX && by0_ == FLT_MAX && bx1_ == -FLT_MAX && by1_ == -FLT_MAX)
      return CffError::EmptyOutline;
    std::int32_t v[4];
    const float box[4] = {bx0_, by0_, bx1_, by1_};
    for (int i = 0; i < 4; ++i)
      if (!to_int(box[i], v[i]) || v[i] < -32768 || v[i] > 32767) return CffError::BoxOutOfRange;
    return GlyphBox{std::int16_t(v[0]), std::int16_t(v[1]), std::int16_t(v[2]), std::int16_t(v[3])};
  }

 private:
  static constexpr std::uint32_t kStack = Cff2 ? kCff2Stack : kCffStack;

  void extend(float px, float py) {
    if (px < bx0_) bx0_ = px;
    if (px > bx1_) bx1_ = px;
    if (py < by0_) by0_ = py;
    if (py > by1_) by1_ = py;
  }
  void move(float dx, float dy) {
    if (first_move_)
      first_move_ = false;
    else
      sink_.close_contour();
    has_point_ = true;
    x_ += dx;
    y_ += dy;
    extend(x_, y_);
    sink_.begin_contour(x_, y_);
  }
  void line(float px, float py) {
    x_ = px;
    y_ = py;
    extend(px, py);
    sink_.add_line(px, py);
  }
  void curve(float x1, float y1, float x2, float y2, float px, float py) {
    x_ = px;
    y_ = py;
    extend(x1, y1);
    extend(x2, y2);
    extend(px, py);
    sink_.add_cubic(x1, y1, x2, y2, px, py);
  }
  // One curve from six offsets relative to the current point.
  void rcurve(const float* a) {
    float x1 = x_ + a[0], y1 = y_ + a[1];
    float x2 = x1 + a[2], y2 = y1 + a[3];
    curve(x1, y1, x2, y2, x2 + a[4], y2 + a[5]);
  }
  // Stem hints only size hint masks; an odd count carries the width ("CFF ").
  void stems() {
    if (!Cff2 && (sp_ & 1) && !width_noted_) width_noted_ = true;
    stems_ += sp_ / 2;
    sp_ = 0;
  }
  std::optional<std::uint16_t> accent_glyph(float value) const {
    std::int32_t code = 0;
    if (!to_int(value, code) || code < 0 || code > 255) return std::nullopt;
    const CffCharset& cs = cff->charset;
    if (cs.kind == CffCharset::Kind::Expert || cs.kind == CffCharset::Kind::ExpertSubset)
      return std::nullopt;
    std::uint16_t sid = kStandardEncoding[code];
    if (cs.kind == CffCharset::Kind::IsoAdobe) {
      if (code <= 228) return sid;
      return std::nullopt;
    }
    return sid_to_glyph(cs, sid);
  }
  Status call(bool global, int depth);
  Status endchar(int depth);
  Status blend();

  OutlineSink& sink_;
  float stack_[kStack];
  std::uint32_t sp_ = 0;
  float x_ = 0, y_ = 0;
  bool has_point_ = false;
  bool first_move_ = true;
  std::uint64_t stems_ = 0;
  std::uint32_t steps_ = 0;
  float bx0_ = FLT_MAX, by0_ = FLT_MAX, bx1_ = -FLT_MAX, by1_ = -FLT_MAX;
  // "CFF " only
  bool width_noted_ = false;
  bool accent_seen_ = false;
  bool cid_local_looked_up_ = false;
  std::optional<CffIndex> cid_local_;
  // "CFF2" only
  float scalars_[kMaxRegions] = {};
  std::uint32_t num_scalars_ = 0;
  bool vsindex_seen_ = false;
  bool blend_seen_ = false;
};

template <bool Cff2>
Status Interpreter<Cff2>::call(bool global, int depth) {
  if (sp_ == 0) return CffError::WrongArgumentCount;
  if (depth >= kMaxDepth) return CffError::CallDepthExceeded;
  const CffIndex* set = nullptr;
  if (global) {
    set = Cff2 ? &cff2->global_subrs : &cff->global_subrs;
  } else if (Cff2 || local) {
    set = Cff2 ? &cff2->local_subrs : local;
  } else {
    if (!cid_local_looked_up_) {
      cid_local_looked_up_ = true;
      cid_local_ = cid_local_subroutines(*cff, glyph);
    }
    if (!cid_local_) return CffError::LocalSubroutinesUnavailable;
    set = &*cid_local_;
  }
  std::int32_t index = 0, target = 0;
  if (!to_int(stack_[--sp_], index)) return CffError::BadSubroutineIndex;
  if (__builtin_add_overflow(index, subr_bias(set->count()), &target) || target < 0)
    return CffError::BadSubroutineIndex;
  auto prog = set->element(std::uint32_t(target));
  if (!prog) return CffError::BadSubroutineIndex;
  return run(*prog, depth + 1);
}

template <bool Cff2>
Status Interpreter<Cff2>::endchar(int depth) {
  if (sp_ == 4 || (sp_ == 5 && !width_noted_)) {
    const float* top = stack_ + sp_;
    float achar = top[-1], bchar = top[-2], ady = top[-3], adx = top[-4];
    if (sp_ == 5) width_noted_ = true;
    sp_ = 0;
    auto accent = accent_glyph(achar);
    auto base = accent_glyph(bchar);
    if (!accent || !base) return CffError::BadAccentCode;
    accent_seen_ = true;
    if (depth >= kMaxDepth) return CffError::CallDepthExceeded;
    auto base_prog = cff->char_strings.element(*base);
    if (!base_prog) return CffError::BadAccentCode;
    if (Status s = run(*base_prog, depth + 1)) return s;
    x_ = adx;
    y_ = ady;
    auto accent_prog = cff->char_strings.element(*accent);
    if (!accent_prog) return CffError::BadAccentCode;
    if (Status s = run(*accent_prog, depth + 1)) return s;
  } else if (sp_ == 1 && !width_noted_) {
    width_noted_ = true;
  }
  sp_ = 0;
  if (!first_move_) {
    sink_.close_contour();
    first_move_ = true;
  }
  return std::nullopt;
}

template <bool Cff2>
Status Interpreter<Cff2>::blend() {
  blend_seen_ = true;
  if (sp_ == 0) return CffError::WrongArgumentCount;
  std::int32_t n = 0;
  if (!to_int(stack_[--sp_], n) || n < 0 || n > 65535) return CffError::BadBlendCount;
  const std::uint32_t k = num_scalars_;
  std::uint64_t need = std::uint64_t(n) * (k + 1);
  if (need > sp_) return CffError::WrongArgumentCount;
  const std::uint32_t base = sp_ - std::uint32_t(need);
  const std::uint32_t count = std::uint32_t(n);
  for (std::uint32_t i = count; i-- > 0;) {
    float& value = stack_[base + i];
    const float* deltas = stack_ + base + count + i * k;
    for (std::uint32_t r = k; r-- > 0;) value = value + deltas[r] * scalars_[r];
  }
  sp_ = base + count;
  return std::nullopt;
}

template <bool Cff2>
Status Interpreter<Cff2>::run(Bytes prog, int depth) {
  const std::uint8_t* p = prog.data();
  const std::size_t size = prog.size();
  std::size_t pos = 0;
  while (pos < size) {
    if (++steps_ > kCffMaxSteps) return CffError::TooManySteps;
    const std::uint8_t b = p[pos++];
    if (b >= 32 || b == 28) {
      float v = 0;
      if (b == 28) {
        if (size - pos < 2) return CffError::UnexpectedEnd;
        v = float(prog.i16(pos));
        pos += 2;
      } else if (b <= 246) {
        v = float(int(b) - 139);
      } else if (b <= 254) {
        if (pos >= size) return CffError::UnexpectedEnd;
        int w = p[pos++];
        v = b <= 250 ? float((int(b) - 247) * 256 + w + 108) : float(-(int(b) - 251) * 256 - w - 108);
      } else {
        if (size - pos < 4) return CffError::UnexpectedEnd;
        std::int32_t fixed = prog.i32(pos);
        pos += 4;
        v = float(fixed) * (1.0f / 65536.0f);
      }
      if (sp_ >= kStack) return CffError::ArgumentStackFull;
      stack_[sp_++] = v;
      continue;
    }
    const float* s = stack_;
    switch (b) {
      case 1:
      case 3:
      case 18:
      case 23:
        stems();
        break;
      case 19:
      case 20: {
        stems();
        std::uint64_t mask = (stems_ + 7) / 8;
        if (mask > size - pos) return std::nullopt;
        pos += std::size_t(mask);
        break;
      }
      case 21:
      case 22:
      case 4: {
        const std::uint32_t plain = b == 21 ? 2 : 1;
        std::uint32_t first = 0;
        if (!Cff2 && sp_ == plain + 1) {
          width_noted_ = true;
          first = 1;
        } else if (sp_ != plain) {
          return CffError::WrongArgumentCount;
        }
        if (b == 21)
          move(s[first], s[first + 1]);
        else if (b == 22)
          move(s[first], 0.0f);
        else
          move(0.0f, s[first]);
        sp_ = 0;
        break;
      }
      case 5:
        if (!has_point_) return CffError::NoCurrentPoint;
        if (sp_ & 1) return CffError::WrongArgumentCount;
        for (std::uint32_t i = 0; i < sp_; i += 2) line(x_ + s[i], y_ + s[i + 1]);
        sp_ = 0;
        break;
      case 6:
      case 7: {
        if (!has_point_) return CffError::NoCurrentPoint;
        if (sp_ == 0) return CffError::WrongArgumentCount;
        bool horizontal = b == 6;
        for (std::uint32_t i = 0; i < sp_; ++i, horizontal = !horizontal) {
          if (horizontal)
            line(x_ + s[i], y_);
          else
            line(x_, y_ + s[i]);
        }
        sp_ = 0;
        break;
      }
      case 8:
        if (!has_point_) return CffError::NoCurrentPoint;
        if (sp_ % 6 != 0) return CffError::WrongArgumentCount;
        for (std::uint32_t i = 0; i < sp_; i += 6) rcurve(s + i);
        sp_ = 0;
        break;
      case 24: {
        if (!has_point_) return CffError::NoCurrentPoint;
        if (sp_ < 8 || (sp_ - 2) % 6 != 0) return CffError::WrongArgumentCount;
        std::uint32_t i = 0;
        for (; i + 2 < sp_; i += 6) rcurve(s + i);
        line(x_ + s[i], y_ + s[i + 1]);
        sp_ = 0;
        break;
      }
      case 25: {
        if (!has_point_) return CffError::NoCurrentPoint;
        if (sp_ < 8 || (sp_ & 1)) return CffError::WrongArgumentCount;
        std::uint32_t i = 0;
        for (; i + 6 < sp_; i += 2) line(x_ + s[i], y_ + s[i + 1]);
        rcurve(s + i);
        sp_ = 0;
        break;
      }
      case 26:
      case 27: {
        if (!has_point_) return CffError::NoCurrentPoint;
        if ((sp_ - (sp_ & 1)) % 4 != 0) return CffError::WrongArgumentCount;
        std::uint32_t i = 0;
        if (sp_ & 1) {
          if (b == 26)
            x_ = x_ + s[0];
          else
            y_ = y_ + s[0];
          i = 1;
        }
        for (; i < sp_; i += 4) {
          if (b == 26) {
            float x1 = x_, y1 = y_ + s[i];
            float x2 = x1 + s[i + 1], y2 = y1 + s[i + 2];
            curve(x1, y1, x2, y2, x2, y2 + s[i + 3]);
          } else {
            float x1 = x_ + s[i], y1 = y_;
            float x2 = x1 + s[i + 1], y2 = y1 + s[i + 2];
            curve(x1, y1, x2, y2, x2 + s[i + 3], y2);
          }
        }
        sp_ = 0;
        break;
      }
      case 30:
      case 31: {
        if (!has_point_) return CffError::NoCurrentPoint;
        if (sp_ < 4) return CffError::WrongArgumentCount;
        bool horizontal = b == 31;
        std::uint32_t i = 0;
        while (i < sp_) {
          if (sp_ - i < 4) return CffError::WrongArgumentCount;
          const float* a = s + i;
          i += 4;
          const bool last_extra = sp_ - i == 1;
          if (horizontal) {
            float x1 = x_ + a[0], y1 = y_;
            float x2 = x1 + a[1], y2 = y1 + a[2];
            float ex = last_extra ? x2 + s[i] : x2;
            curve(x1, y1, x2, y2, ex, y2 + a[3]);
          } else {
            float x1 = x_, y1 = y_ + a[0];
            float x2 = x1 + a[1], y2 = y1 + a[2];
            float ey = last_extra ? y2 + s[i] : y2;
            curve(x1, y1, x2, y2, x2 + a[3], ey);
          }
          if (last_extra) ++i;
          horizontal = !horizontal;
        }
        sp_ = 0;
        break;
      }
      case 10:
      case 29: {
        if (Status st = call(b == 29, depth)) return st;
        if (!Cff2 && endchar_seen && !accent_seen_) {
          if (pos < size) return CffError::TrailingData;
          return std::nullopt;
        }
        break;
      }
      case 11:
        if (Cff2) return CffError::ReservedOperator;
        return std::nullopt;
      case 14:
        if (Cff2) return CffError::ReservedOperator;
        if (Status st = endchar(depth)) return st;
        if (pos < size) return CffError::TrailingData;
        endchar_seen = true;
        return std::nullopt;
      case 15: {
        if (!Cff2) return CffError::ReservedOperator;
        if (blend_seen_ || vsindex_seen_) return CffError::ReservedOperator;
        if (sp_ != 1) return CffError::WrongArgumentCount;
        std::int32_t index = 0;
        if (!to_int(s[0], index) || index < 0 || index > 65535) return CffError::BadVariationDataIndex;
        if (Status st = compute_scalars(std::uint32_t(index))) return st;
        vsindex_seen_ = true;
        sp_ = 0;
        break;
      }
      case 16:
        if (!Cff2) return CffError::ReservedOperator;
        if (Status st = blend()) return st;
        break;
      case 12: {
        if (pos >= size) return CffError::UnexpectedEnd;
        const std::uint8_t op = p[pos++];
        if (op < 34 || op > 37) return CffError::UnsupportedEscape;
        if (!has_point_) return CffError::NoCurrentPoint;
        if (op == 35) {  // flex
          if (sp_ != 13) return CffError::WrongArgumentCount;
          rcurve(s);
          rcurve(s + 6);
        } else if (op == 34) {  // hflex
          if (sp_ != 7) return CffError::WrongArgumentCount;
          const float y0 = y_;
          float x1 = x_ + s[0], y1 = y0;
          float x2 = x1 + s[1], y2 = y0 + s[2];
          float x3 = x2 + s[3];
          curve(x1, y1, x2, y2, x3, y2);
          float x4 = x3 + s[4];
          float x5 = x4 + s[5];
          curve(x4, y2, x5, y0, x5 + s[6], y0);
        } else if (op == 36) {  // hflex1
          if (sp_ != 9) return CffError::WrongArgumentCount;
          const float y0 = y_;
          float x1 = x_ + s[0], y1 = y0 + s[1];
          float x2 = x1 + s[2], y2 = y1 + s[3];
          float x3 = x2 + s[4];
          curve(x1, y1, x2, y2, x3, y2);
          float x4 = x3 + s[5];
          float x5 = x4 + s[6], y5 = y2 + s[7];
          curve(x4, y2, x5, y5, x5 + s[8], y0);
        } else {  // flex1
          if (sp_ != 11) return CffError::WrongArgumentCount;
          const float x0 = x_, y0 = y_;
          float px[6], py[6];
          px[0] = x0;
          py[0] = y0;
          for (int k = 1; k <= 5; ++k) {
            px[k] = px[k - 1] + s[2 * k - 2];
            py[k] = py[k - 1] + s[2 * k - 1];
          }
          float ex = 0, ey = 0;
          if (__builtin_fabsf(px[5] - x0) > __builtin_fabsf(py[5] - y0)) {
            ex = px[5] + s[10];
            ey = y0;
          } else {
            ex = x0;
            ey = py[5] + s[10];
          }
          curve(px[1], py[1], px[2], py[2], px[3], py[3]);
          curve(px[4], py[4], px[5], py[5], ex, ey);
        }
        sp_ = 0;
        break;
      }
      default:
        return CffError::ReservedOperator;
    }
  }
  return std::nullopt;
}

}  // namespace

CffResult outline_cff_glyph(const CffTable& cff, std::uint16_t glyph, OutlineSink& sink) {
  auto prog = cff.char_strings.element(glyph);
  if (!prog) return CffError::GlyphNotFound;
  Interpreter<false> in(sink);
  in.cff = &cff;
  in.glyph = glyph;
  if (cff.kind == CffTable::Kind::SidKeyed) in.local = &cff.local_subrs;
  if (Status st = in.run(*prog, 0)) return *st;
  if (!in.endchar_seen) return CffError::NoEndChar;
  return in.finish();
}

CffResult outline_cff2_glyph(const Cff2Table& cff2, std::span<const std::int16_t> coords,
                             std::uint16_t glyph, OutlineSink& sink) {
  auto prog = cff2.char_strings.element(glyph);
  if (!prog) return CffError::GlyphNotFound;
  Interpreter<true> in(sink);
  in.cff2 = &cff2;
  in.coords = coords;
  // Without a variation store the programs run with no region scalars.
  if (cff2.var_store)
    if (Status st = in.compute_scalars(0)) return *st;
  if (Status st = in.run(*prog, 0)) return *st;
  return in.finish();
}

}  // namespace fontdock::opentype
