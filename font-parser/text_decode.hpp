#pragma once
// Text decoders for name-table strings: UTF-16 (both byte orders), UTF-8 and
// GBK (read by the GB18030 rules, which are a superset).
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace fontdock::font_parser {

using Bytes = std::span<const std::uint8_t>;

// Appends one scalar value as UTF-8.
void append_utf8(std::string& out, char32_t c);

// UTF-16 with replacement: unpaired surrogates and a trailing odd byte become
// U+FFFD.
std::string decode_utf16_lossy(Bytes bytes, bool big_endian);

// UTF-8 with replacement of each maximal ill-formed subpart by U+FFFD.
std::string decode_utf8_lossy(Bytes bytes);

bool is_valid_utf8(Bytes bytes);

// GBK/GB18030 with replacement, byte-compatible with Python's "gb18030"
// codec under errors="replace".
std::string decode_gbk(Bytes bytes);

}  // namespace fontdock::font_parser
