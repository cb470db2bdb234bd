#pragma once
// A bounds-checked big-endian view of font bytes: every read is checked against
// the view, and a read that would leave it yields 0 instead of touching memory.
// Table code checks ranges first (`has`) and then reads.
#include <cstddef>
#include <cstdint>
#include <span>

namespace fontdock::opentype {

using Tag = std::uint32_t;

constexpr Tag make_tag(const char (&s)[5]) {
  return (Tag(std::uint8_t(s[0])) << 24) | (Tag(std::uint8_t(s[1])) << 16) |
         (Tag(std::uint8_t(s[2])) << 8) | Tag(std::uint8_t(s[3]));
}

class Bytes {
 public:
  constexpr Bytes() = default;
  constexpr Bytes(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  constexpr Bytes(std::span<const std::uint8_t> s) : p_(s.data()), n_(s.size()) {}

  constexpr const std::uint8_t* data() const { return p_; }
  constexpr std::size_t size() const { return n_; }
  constexpr bool empty() const { return n_ == 0; }
  constexpr std::span<const std::uint8_t> span() const { return {p_, n_}; }
  constexpr operator std::span<const std::uint8_t>() const { return span(); }

  // True when [off, off + len) lies inside the view; never overflows.
  constexpr bool has(std::size_t off, std::size_t len) const {
    return off <= n_ && len <= n_ - off;
  }
  // The sub-range [off, off + len), or an empty view when it is not inside.
  constexpr Bytes sub(std::size_t off, std::size_t len) const {
    return has(off, len) ? Bytes(p_ + off, len) : Bytes();
  }
  // The bytes from off to the end, or an empty view when off is past the end.
  constexpr Bytes from(std::size_t off) const {
    return off <= n_ ? Bytes(p_ + off, n_ - off) : Bytes();
  }

  constexpr std::uint8_t u8(std::size_t off) const { return off < n_ ? p_[off] : 0; }
  constexpr std::int8_t i8(std::size_t off) const { return std::int8_t(u8(off)); }
  constexpr std::uint16_t u16(std::size_t off) const {
    return has(off, 2) ? std::uint16_t((p_[off] << 8) | p_[off + 1]) : 0;
  }
  constexpr std::int16_t i16(std::size_t off) const { return std::int16_t(u16(off)); }
  constexpr std::uint32_t u24(std::size_t off) const {
    return has(off, 3) ? (std::uint32_t(p_[off]) << 16) | (std::uint32_t(p_[off + 1]) << 8) | p_[off + 2]
                       : 0;
  }
  constexpr std::uint32_t u32(std::size_t off) const {
    return has(off, 4) ? (std::uint32_t(p_[off]) << 24) | (std::uint32_t(p_[off + 1]) << 16) |
                             (std::uint32_t(p_[off + 2]) << 8) | p_[off + 3]
                       : 0;
  }
  constexpr std::int32_t i32(std::size_t off) const { return std::int32_t(u32(off)); }
  // Unsigned big-endian number of 1..4 bytes.
  constexpr std::uint32_t uint_n(std::size_t off, unsigned width) const {
    if (width == 0 || width > 4 || !has(off, width)) return 0;
    std::uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | p_[off + i];
    return v;
  }
  constexpr Tag tag(std::size_t off) const { return u32(off); }

 private:
  const std::uint8_t* p_ = nullptr;
  std::size_t n_ = 0;
};

// A forward reader over a view: each read checks, and a failed read leaves the
// cursor unusable (ok() false) so that a parse can check once at the end.
class Cursor {
 public:
  constexpr Cursor() = default;
  constexpr explicit Cursor(Bytes b, std::size_t pos = 0) : b_(b), pos_(pos), ok_(pos <= b.size()) {}

  constexpr bool ok() const { return ok_; }
  constexpr std::size_t pos() const { return pos_; }
  constexpr std::size_t left() const { return ok_ ? b_.size() - pos_ : 0; }
  constexpr bool at_end() const { return left() == 0; }

  constexpr bool skip(std::size_t n) {
    if (!take(n)) return false;
    pos_ += n;
    return true;
  }
  constexpr std::uint8_t u8() { return take(1) ? b_.u8(step(1)) : 0; }
  constexpr std::int8_t i8() { return std::int8_t(u8()); }
  constexpr std::uint16_t u16() { return take(2) ? b_.u16(step(2)) : 0; }
  constexpr std::int16_t i16() { return std::int16_t(u16()); }
  constexpr std::uint32_t u32() { return take(4) ? b_.u32(step(4)) : 0; }
  constexpr std::int32_t i32() { return std::int32_t(u32()); }
  constexpr Bytes bytes(std::size_t n) { return take(n) ? b_.sub(step(n), n) : Bytes(); }

 private:
  constexpr bool take(std::size_t n) {
    if (ok_ && !b_.has(pos_, n)) ok_ = false;
    return ok_;
  }
  constexpr std::size_t step(std::size_t n) {
    std::size_t at = pos_;
    pos_ += n;
    return at;
  }
  Bytes b_;
  std::size_t pos_ = 0;
  bool ok_ = false;
};

}  // namespace fontdock::opentype
