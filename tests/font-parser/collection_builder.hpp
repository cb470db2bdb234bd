#pragma once
// Font collections made in a test from one real font: many faces declared
// over few table directories, as a hostile file does.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace fontdock::testing {

// A collection declaring `declared` faces over `distinct` table directories
// (face i uses directory i % distinct), all pointing at the tables of `font`.
inline std::vector<std::uint8_t> collection_of(const std::vector<std::uint8_t>& font, std::uint32_t declared,
                                               std::uint32_t distinct) {
  auto put32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (24 - 8 * i));
  };
  auto get32 = [](const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 | b[at + 3];
  };
  const std::size_t dir_size = 12 + 16 * std::size_t(font[4] << 8 | font[5]);
  const std::size_t copies = 12 + 4 * std::size_t(declared);
  const std::size_t base = copies + dir_size * (distinct - 1);
  std::vector<std::uint8_t> out(base, 0);
  out[0] = 't', out[1] = 't', out[2] = 'c', out[3] = 'f';
  put32(out, 4, 0x00010000);
  put32(out, 8, declared);
  out.insert(out.end(), font.begin(), font.end());
  // Table offsets count from the start of the file.
  for (std::size_t r = 12; r < dir_size; r += 16) put32(out, base + r + 8, get32(out, base + r + 8) + std::uint32_t(base));
  for (std::uint32_t k = 1; k < distinct; ++k)
    std::copy_n(out.begin() + base, dir_size, out.begin() + copies + dir_size * (k - 1));
  for (std::uint32_t i = 0; i < declared; ++i) {
    const std::uint32_t k = i % distinct;
    put32(out, 12 + 4 * std::size_t(i), std::uint32_t(k == 0 ? base : copies + dir_size * (k - 1)));
  }
  return out;
}

}  // namespace fontdock::testing
