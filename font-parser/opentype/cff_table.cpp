/*
 * Parses the bytes of a "CFF " or "CFF2" table into CffTable or Cff2Table, and answers later
 * lookups on the result by glyph or by string id. CffIndex::read moves the caller's position past
 * what it read, which is how the parsers step through structures that follow one another;
 * structures found through DICT offsets are read with positions of their own. DictReader stops at
 * one operator at a time and decodes its operands only on request, so read_operands has to be
 * called before the next next_operator. Broken structure makes the whole parse return nothing,
 * while entries such as charset or encoding with unusable operands count as absent. CID-keyed
 * fonts get their local subroutines per glyph, after parsing, through cid_local_subroutines.
 */
#include "font-parser/opentype/cff_table.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

namespace fontdock::opentype {

namespace {

// Truncates toward zero and saturates; NaN gives 0.
std::int32_t saturating_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  // The checks above leave only values that fit, since converting a double outside the int32 range
  // is undefined behaviour. 1.9 gives 1 and -1.9 gives -1.
  return static_cast<std::int32_t>(v);
}

// Length in bytes of the number starting at `pos`, or 0 when it runs past the end.
std::size_t number_length(Bytes d, std::size_t pos) {
  // Callers pass only positions where is_dict_number holds, so the last branch may treat what
  // remains as the two-byte form.
  std::uint8_t b = d.u8(pos);
  std::size_t len = 0;
  if (b == 28) {
    len = 3;
  } else if (b == 29) {
    len = 5;
  } else if (b == 30) {
    // A real has no stored length: it ends with the first byte that has 0xF in either half. The
    // bytes 30, 0x0A, 0x5F spell 0.5 and give length 3, the leading 30 included.
    for (std::size_t p = pos + 1; p < d.size(); ++p) {
      std::uint8_t n = d.u8(p);
      if ((n >> 4) == 0xF || (n & 0xF) == 0xF) return p + 1 - pos;
    }
    return 0;
  } else if (b >= 32 && b <= 246) {
    len = 1;
  } else {
    len = 2;  // 247..254
  }
  return d.has(pos, len) ? len : 0;
}

// Every other byte, 31 and 255 included, is taken as an operator by next_operator.
bool is_dict_number(std::uint8_t b) { return b == 28 || b == 29 || b == 30 || (b >= 32 && b <= 254); }

// Parses the nibbles of a real number starting after the 30 byte.
std::optional<double> parse_real(Bytes d, std::size_t pos, std::size_t end) {
  // Fixed space for the decimal text; a number that needs more than 64 characters is rejected, not
  // shortened.
  char text[64];
  std::size_t n = 0;
  for (std::size_t p = pos; p < end; ++p) {
    std::uint8_t byte = d.u8(p);
    for (int half = 0; half < 2; ++half) {
      std::uint8_t nib = half == 0 ? (byte >> 4) : (byte & 0xF);
      if (nib == 0xF) {
        double value = 0;
        auto [ptr, ec] = std::from_chars(text, text + n, value, std::chars_format::general);
        // The whole text must be consumed, so input such as "1.2.3" or a real with no digits is
        // refused instead of being read in part.
        if (ptr != text + n || n == 0) return std::nullopt;
        if (ec == std::errc::result_out_of_range) {
          // Out-of-range decimals saturate like a plain decimal conversion would.
          bool negative = text[0] == '-';
          // from_chars leaves the value untouched on a range error and does not say which way it
          // went, so the exponent's sign decides: "1E400" becomes infinity and "1E-400" becomes 0.
          bool tiny = std::string_view(text, n).find("E-") != std::string_view::npos;
          value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
          if (negative) value = -value;
        } else if (ec != std::errc()) {
          return std::nullopt;
        }
        return value;
      }
      if (nib == 13) return std::nullopt;
      if (nib <= 9) {
        if (n >= 64) return std::nullopt;
        text[n++] = char('0' + nib);
      } else if (nib == 10 || nib == 11 || nib == 14) {
        if (n >= 64) return std::nullopt;
        text[n++] = nib == 10 ? '.' : nib == 11 ? 'E' : '-';
      } else {  // 12: "E-"
        // This nibble adds two characters, so room for both is checked before either is written.
        if (n + 2 > 64) return std::nullopt;
        text[n++] = 'E';
        text[n++] = '-';
      }
    }
  }
  return std::nullopt;
}

// One operand converted to a non-negative offset, else missing.
std::optional<std::int32_t> offset_entry(DictReader& r, std::span<double> buf) {
  // The reader must have just returned the operator that owns this entry. Zero comes back as a
  // value, so callers for whom 0 means "none" test for it themselves.
  auto n = r.read_operands(buf);
  if (!n || *n != 1) return std::nullopt;
  std::int32_t v = saturating_i32(buf[0]);
  if (v < 0) return std::nullopt;
  return v;
}

// Field order follows the DICT operands, size first and offset second, which the brace
// initialisation in range_entry relies on.
struct Range {
  std::int32_t size = 0;
  std::int32_t offset = 0;
};

std::optional<Range> range_entry(DictReader& r, std::span<double> buf) {
  auto n = r.read_operands(buf);
  if (!n || *n != 2) return std::nullopt;
  Range range{saturating_i32(buf[0]), saturating_i32(buf[1])};
  if (range.size < 0 || range.offset < 0) return std::nullopt;
  return range;
}

// Both fields must be non-negative, as range_entry ensures; a negative one would turn into a huge
// size_t in these casts.
std::optional<Bytes> range_bytes(Bytes table, Range r) {
  if (!table.has(std::size_t(r.offset), std::size_t(r.size))) return std::nullopt;
  return table.sub(std::size_t(r.offset), std::size_t(r.size));
}

// Private DICT offset plus Subrs offset, nothing on 32-bit overflow.
std::optional<std::size_t> subrs_position(std::int32_t private_offset, std::int32_t subrs_offset) {
  std::int32_t sum = 0;
  // The Subrs offset counts from the start of the Private DICT, not of the table: a DICT at 1000
  // with Subrs 50 puts the INDEX at 1050.
  if (__builtin_add_overflow(private_offset, subrs_offset, &sum)) return std::nullopt;
  return std::size_t(sum);
}

// The subrs value is still relative to the Private DICT; subrs_position makes it a table position.
// Widths stay 0 when the DICT does not give them.
struct PrivateDict {
  std::optional<std::int32_t> subrs;
  float default_width = 0;
  float nominal_width = 0;
};

// Cannot fail: bad operands leave subrs missing or a width at 0, and if an operator is repeated
// the last one wins.
PrivateDict read_private_dict(Bytes dict) {
  PrivateDict pd;
  double buf[kCffDictOperands];
  DictReader r(dict);
  while (auto op = r.next_operator()) {
    // Operator 19 is the local subroutine offset, 20 the default width and 21 the nominal width.
    if (*op == 19) {
      pd.subrs = offset_entry(r, buf);
    } else if (*op == 20 || *op == 21) {
      auto n = r.read_operands(buf);
      float w = (n && *n >= 1) ? static_cast<float>(buf[0]) : 0.0f;
      (*op == 20 ? pd.default_width : pd.nominal_width) = w;
    }
  }
  return pd;
}

std::optional<CffCharset> read_charset(Bytes table, std::int32_t offset, std::uint16_t num_glyphs) {
  CffCharset cs;
  // Offsets 0, 1 and 2 are not positions but ids of predefined charsets, so they are handled
  // before the table is touched.
  if (offset == 0) return cs;
  if (offset == 1) {
    cs.kind = CffCharset::Kind::Expert;
    return cs;
  }
  if (offset == 2) {
    cs.kind = CffCharset::Kind::ExpertSubset;
    return cs;
  }
  std::size_t at = std::size_t(offset);
  if (!table.has(at, 1)) return std::nullopt;
  std::uint8_t format = table.u8(at);
  std::size_t start = at + 1;
  // Glyph 0 is implied and has no entry. num_glyphs must be at least 1 or this wraps around;
  // parse_cff_table rejects an empty CharStrings INDEX first.
  std::size_t left = std::size_t(num_glyphs) - 1;
  if (format == 0) {
    if (!table.has(start, left * 2)) return std::nullopt;
    cs.kind = CffCharset::Kind::Format0;
    cs.data = table.sub(start, left * 2);
    return cs;
  }
  if (format != 1 && format != 2) return std::nullopt;
  // A record is a two-byte first SID plus a count of further glyphs, in one byte for format 1 and
  // two bytes for format 2.
  std::size_t rec = format == 1 ? 3 : 4;
  std::size_t p = start;
  while (left > 0) {
    if (!table.has(p, rec)) return std::nullopt;
    std::size_t count = format == 1 ? table.u8(p + 2) : table.u16(p + 2);
    if (format == 2 && count == 65535) return std::nullopt;
    // Ranges have to end exactly on the last glyph. With 10 glyphs, left starts at 9, and counts 4
    // and 3 cover 5 + 4 = 9.
    if (count + 1 > left) return std::nullopt;
    left -= count + 1;
    p += rec;
  }
  cs.kind = format == 1 ? CffCharset::Kind::Format1 : CffCharset::Kind::Format2;
  // The number of ranges is not stored, so only the walk above reveals where they end.
  // sid_to_glyph runs through data to its end and needs it cut here.
  cs.data = table.sub(start, p - start);
  return cs;
}

std::optional<CffEncoding> read_encoding(Bytes table, std::optional<std::int32_t> offset) {
  CffEncoding enc;
  // A missing entry and offset 0 both mean the default encoding.
  if (!offset || *offset == 0) return enc;
  if (*offset == 1) {
    enc.kind = CffEncoding::Kind::Expert;
    return enc;
  }
  Cursor c(table, std::size_t(*offset));
  std::uint8_t format = c.u8();
  std::uint8_t count = c.u8();
  // The low seven bits select the format; the high bit says that supplements follow the main
  // codes.
  if ((format & 0x7F) == 0) {
    enc.kind = CffEncoding::Kind::Format0;
    enc.codes = c.bytes(count);
  } else if ((format & 0x7F) == 1) {
    enc.kind = CffEncoding::Kind::Format1;
    enc.codes = c.bytes(std::size_t(count) * 2);
  } else {
    return std::nullopt;
  }
  if (format & 0x80) {
    std::uint8_t sups = c.u8();
    // Each supplement takes three bytes, a one-byte code and a two-byte SID.
    enc.supplements = c.bytes(std::size_t(sups) * 3);
  }
  // Bounds are judged once here for all the reads above, so nothing in enc may be used before this
  // test.
  if (!c.ok()) return std::nullopt;
  return enc;
}

}  // namespace

// Reads an INDEX at `pos`, with a 32-bit count for CFF2 and a 16-bit one for CFF. `pos` moves to
// the first byte after the INDEX on success and stays as it was on failure.
std::optional<CffIndex> CffIndex::read(Bytes data, std::size_t& pos, bool count32) {
  CffIndex idx;
  std::size_t p = pos;
  std::uint32_t count = 0;
  if (count32) {
    if (!data.has(p, 4)) return std::nullopt;
    count = data.u32(p);
    p += 4;
  } else {
    if (!data.has(p, 2)) return std::nullopt;
    count = data.u16(p);
    p += 2;
  }
  // An empty INDEX consists of the count alone, with no offset size after it. The all-ones count,
  // possible only in the 32-bit form, is treated as empty too.
  if (count == 0 || count == 0xFFFFFFFFu) {
    pos = p;
    return idx;
  }
  if (!data.has(p, 1)) return std::nullopt;
  std::uint8_t off_size = data.u8(p);
  p += 1;
  if (off_size < 1 || off_size > 4) return std::nullopt;
  // There is one offset more than there are elements, the extra one marking the end of the last
  // element: 3 elements with 2-byte offsets take 8 bytes. The 64-bit product cannot overflow.
  std::uint64_t array_len = (std::uint64_t(count) + 1) * off_size;
  if (array_len > 0xFFFFFFFFu || !data.has(p, std::size_t(array_len))) return std::nullopt;
  Bytes offsets = data.sub(p, std::size_t(array_len));
  p += std::size_t(array_len);
  std::uint32_t last = offsets.uint_n(std::size_t(count) * off_size, off_size);
  if (last == 0) {
    pos = p;
    return idx;
  }
  // Offsets count from 1, so a final offset of 11 means 10 bytes of data.
  std::size_t data_len = std::size_t(last) - 1;
  if (!data.has(p, data_len)) return std::nullopt;
  idx.count_ = count;
  idx.off_size_ = off_size;
  idx.offsets_ = offsets;
  idx.data_ = data.sub(p, data_len);
  pos = p + data_len;
  return idx;
}

// Reads the INDEX in full, because its length is known only from its last offset, and fails on the
// same input as read.
bool CffIndex::skip(Bytes data, std::size_t& pos) { return read(data, pos, false).has_value(); }

// read checks only the last offset, so each element's own pair is validated here. Offsets 1, 4, 4
// give element 0 three bytes and make element 1 empty, which is a valid result and not a missing
// one.
std::optional<Bytes> CffIndex::element(std::uint32_t i) const {
  if (i >= count_) return std::nullopt;
  std::uint32_t start = offsets_.uint_n(std::size_t(i) * off_size_, off_size_);
  std::uint32_t end = offsets_.uint_n((std::size_t(i) + 1) * off_size_, off_size_);
  if (start == 0 || end == 0) return std::nullopt;
  --start;
  --end;
  if (start > end || end > data_.size()) return std::nullopt;
  return data_.sub(start, end - start);
}

// Steps over numbers to the next operator and remembers where its operands lie, without decoding
// them. Operands at the end of the DICT with no operator after them are dropped.
std::optional<std::uint16_t> DictReader::next_operator() {
  std::size_t start = pos_;
  while (pos_ < dict_.size()) {
    std::uint8_t b = dict_.u8(pos_);
    if (is_dict_number(b)) {
      std::size_t len = number_length(dict_, pos_);
      if (len == 0) {
        // A truncated number ends the DICT for good: with the position at the end, later calls
        // return nothing as well.
        pos_ = dict_.size();
        return std::nullopt;
      }
      pos_ += len;
      continue;
    }
    operands_start_ = start;
    operands_end_ = pos_;
    if (b == 12) {
      if (pos_ + 1 >= dict_.size()) {
        pos_ = dict_.size();
        return std::nullopt;
      }
      // Two-byte operators become 1200 plus the second byte, so 12 7 is 1207 and cannot clash with
      // a one-byte operator.
      std::uint16_t op = std::uint16_t(1200 + dict_.u8(pos_ + 1));
      pos_ += 2;
      return op;
    }
    pos_ += 1;
    return b;
  }
  return std::nullopt;
}

// Reads without bounds checks of its own, because next_operator has already measured each number
// in this span. Operands beyond the size of `buf` are ignored without an error; an unreadable real
// fails the call.
std::optional<std::size_t> DictReader::read_operands(std::span<double> buf) const {
  std::size_t n = 0;
  std::size_t p = operands_start_;
  while (p < operands_end_ && n < buf.size()) {
    std::uint8_t b = dict_.u8(p);
    double v = 0;
    if (b == 28) {
      v = dict_.i16(p + 1);
      p += 3;
    } else if (b == 29) {
      v = dict_.i32(p + 1);
      p += 5;
    } else if (b == 30) {
      std::size_t len = number_length(dict_, p);
      auto r = parse_real(dict_, p + 1, p + len);
      if (!r) return std::nullopt;
      v = *r;
      p += len;
    } else if (b >= 32 && b <= 246) {
      // One byte covers -107 to 107: byte 139 is 0 and byte 100 is -39.
      v = int(b) - 139;
      p += 1;
    } else if (b >= 247 && b <= 250) {
      // Two bytes continue upwards from there: 247 0 is 108 and 250 255 is 768 + 255 + 108 = 1131.
      v = (int(b) - 247) * 256 + dict_.u8(p + 1) + 108;
      p += 2;
    } else {
      // The negative mirror, for 251 to 254: 251 0 is -108 and 254 255 is -1131.
      v = -(int(b) - 251) * 256 - dict_.u8(p + 1) - 108;
      p += 2;
    }
    buf[n++] = v;
  }
  return n;
}

std::optional<CffTable> parse_cff_table(std::span<const std::uint8_t> bytes) {
  Bytes table(bytes);
  if (table.size() < 3 || table.u8(0) != 1) return std::nullopt;
  CffTable cff;
  cff.table = table;
  // Byte 2 holds the header size, and the Name INDEX starts right after the header. Smaller values
  // are raised to 4, the size of the fixed header fields.
  std::size_t pos = std::max<std::size_t>(table.u8(2), 4);
  if (!CffIndex::skip(table, pos)) return std::nullopt;
  auto top_index = CffIndex::read(table, pos, false);
  if (!top_index) return std::nullopt;
  // Only the first font of the table is used.
  auto top = top_index->element(0);
  if (!top) return std::nullopt;

  std::optional<std::int32_t> charset, encoding, char_strings, fd_array, fd_select;
  std::optional<Range> priv;
  bool ros = false;
  double buf[kCffDictOperands];
  DictReader r(*top);
  while (auto op = r.next_operator()) {
    switch (*op) {
      case 15: charset = offset_entry(r, buf); break;
      case 16: encoding = offset_entry(r, buf); break;
      case 17: {
        auto n = r.read_operands(buf);
        // Glyph programs are indispensable, so a malformed entry fails the parse here instead of
        // counting as absent.
        if (!n || *n != 1) return std::nullopt;
        std::int32_t v = saturating_i32(buf[0]);
        if (v < 0) return std::nullopt;
        char_strings = v;
        break;
      }
      case 18: priv = range_entry(r, buf); break;
      case 1207: {
        auto n = r.read_operands(buf);
        if (!n) return std::nullopt;
        // Any other operand count leaves the matrix as CffTable initialised it.
        if (*n == 6)
          for (int i = 0; i < 6; ++i) cff.font_matrix[i] = static_cast<float>(buf[i]);
        break;
      }
      // The mere presence of this operator marks the font as CID-keyed; its operands are not
      // needed.
      case 1230: ros = true; break;
      case 1236: fd_array = offset_entry(r, buf); break;
      case 1237: fd_select = offset_entry(r, buf); break;
      default: break;
    }
  }
  if (!char_strings || *char_strings == 0) return std::nullopt;

  // `pos` still stands just after the Top DICT INDEX. The String INDEX and the Global Subr INDEX
  // follow in that order, so these two reads cannot be swapped.
  auto strings = CffIndex::read(table, pos, false);
  if (!strings) return std::nullopt;
  cff.strings = *strings;
  auto gsubrs = CffIndex::read(table, pos, false);
  if (!gsubrs) return std::nullopt;
  cff.global_subrs = *gsubrs;

  std::size_t cs_pos = std::size_t(*char_strings);
  auto cs = CffIndex::read(table, cs_pos, false);
  // The upper limit lets the count fit the 16-bit num_glyphs, and the lower one protects the
  // subtraction in read_charset.
  if (!cs || cs->count() < 1 || cs->count() > 65535) return std::nullopt;
  cff.char_strings = *cs;
  cff.num_glyphs = std::uint16_t(cs->count());

  auto set = read_charset(table, charset.value_or(0), cff.num_glyphs);
  if (!set) return std::nullopt;
  cff.charset = *set;

  if (ros) {
    // A CID-keyed font needs a charset of its own, so the predefined ids 0 to 2 are refused along
    // with a missing one.
    if (!charset || *charset <= 2 || !fd_array || !fd_select) return std::nullopt;
    cff.kind = CffTable::Kind::CidKeyed;
    std::size_t fa_pos = std::size_t(*fd_array);
    auto fa = CffIndex::read(table, fa_pos, false);
    if (!fa) return std::nullopt;
    cff.fd_array = *fa;
    std::size_t at = std::size_t(*fd_select);
    if (!table.has(at, 1)) return std::nullopt;
    cff.fd_select.format = table.u8(at);
    if (cff.fd_select.format == 0) {
      if (!table.has(at + 1, cff.num_glyphs)) return std::nullopt;
      cff.fd_select.data = table.sub(at + 1, cff.num_glyphs);
    } else if (cff.fd_select.format == 3) {
      // The length of format 3 depends on its range count, so the rest of the table is kept and
      // glyph_fd_index checks bounds as it reads.
      cff.fd_select.data = table.from(at + 1);
    } else {
      return std::nullopt;
    }
    // Encoding and the Top DICT's Private entry are not consulted for CID-keyed fonts, whose
    // Private DICTs hang off the Font DICTs.
    return cff;
  }

  auto enc = read_encoding(table, encoding);
  if (!enc) return std::nullopt;
  cff.encoding = *enc;
  if (priv) {
    auto dict = range_bytes(table, *priv);
    if (!dict) return std::nullopt;
    PrivateDict pd = read_private_dict(*dict);
    cff.default_width = pd.default_width;
    cff.nominal_width = pd.nominal_width;
    // Having no Subrs entry is fine, but one that points at an unreadable INDEX fails the whole
    // table.
    if (pd.subrs) {
      if (auto at = subrs_position(priv->offset, *pd.subrs)) {
        std::size_t p = *at;
        if (p > table.size()) return std::nullopt;
        auto subrs = CffIndex::read(table, p, false);
        if (!subrs) return std::nullopt;
        cff.local_subrs = *subrs;
      }
    }
  }
  return cff;
}

std::optional<Cff2Table> parse_cff2_table(std::span<const std::uint8_t> bytes) {
  Bytes table(bytes);
  if (table.size() < 5 || table.u8(0) != 2) return std::nullopt;
  Cff2Table cff2;
  cff2.table = table;
  std::size_t top_start = std::max<std::size_t>(table.u8(2), 5);
  // The CFF2 header gives the Top DICT's length directly; the DICT lies right after the header and
  // is not wrapped in an INDEX.
  std::size_t top_len = table.u16(3);
  if (!table.has(top_start, top_len)) return std::nullopt;

  std::optional<std::int32_t> char_strings, var_store, fd_array;
  double buf[kCff2DictOperands];
  DictReader r(table.sub(top_start, top_len));
  while (auto op = r.next_operator()) {
    // Operator 17 locates the CharStrings, 24 the variation store and 1236 the Font DICT INDEX.
    if (*op == 17) {
      auto n = r.read_operands(buf);
      if (!n || *n != 1) return std::nullopt;
      std::int32_t v = saturating_i32(buf[0]);
      if (v < 0) return std::nullopt;
      char_strings = v;
    } else if (*op == 24) {
      var_store = offset_entry(r, buf);
    } else if (*op == 1236) {
      fd_array = offset_entry(r, buf);
    }
  }
  if (!char_strings || *char_strings == 0) return std::nullopt;

  std::size_t pos = top_start + top_len;
  auto gsubrs = CffIndex::read(table, pos, true);
  if (!gsubrs) return std::nullopt;
  cff2.global_subrs = *gsubrs;

  std::size_t cs_pos = std::size_t(*char_strings);
  if (cs_pos > table.size()) return std::nullopt;
  auto cs = CffIndex::read(table, cs_pos, true);
  if (!cs) return std::nullopt;
  cff2.char_strings = *cs;

  if (var_store && *var_store > 0) {
    std::size_t at = std::size_t(*var_store);
    if (at > table.size() || !table.has(at, 2)) return std::nullopt;
    // A two-byte length precedes the store itself, hence the 2 added to the position.
    auto store = read_item_variation_store(table, at + 2);
    if (!store) return std::nullopt;
    cff2.var_store = *store;
  }

  if (fd_array) {
    std::size_t at = std::size_t(*fd_array);
    if (at > table.size()) return std::nullopt;
    auto fa = CffIndex::read(table, at, true);
    if (!fa) return std::nullopt;
    for (std::uint32_t i = 0; i < fa->count(); ++i) {
      auto font_dict = fa->element(i);
      if (!font_dict) continue;
      DictReader fr(*font_dict);
      std::optional<Range> priv;
      while (auto op = fr.next_operator()) {
        if (*op == 18) {
          priv = range_entry(fr, buf);
          break;
        }
      }
      // Font DICTs with no usable Private or Subrs entry are passed over, whereas a Private range
      // outside the table or an unreadable subroutine INDEX fails the parse.
      if (!priv) continue;
      auto dict = range_bytes(table, *priv);
      if (!dict) return std::nullopt;
      DictReader pr(*dict);
      std::optional<std::int32_t> subrs;
      while (auto op = pr.next_operator()) {
        if (*op == 19) {
          subrs = offset_entry(pr, buf);
          break;
        }
      }
      if (!subrs) continue;
      auto sp = subrs_position(priv->offset, *subrs);
      if (!sp) continue;
      std::size_t p = *sp;
      auto local = CffIndex::read(table, p, true);
      if (!local) return std::nullopt;
      cff2.local_subrs = *local;
      break;
    }
  }
  return cff2;
}

std::optional<std::uint8_t> glyph_fd_index(const FdSelect& fd_select, std::uint16_t glyph) {
  const Bytes& d = fd_select.data;
  // Format 0 is simply one Font DICT index per glyph.
  if (fd_select.format == 0) {
    if (glyph < d.size()) return d.u8(glyph);
    return std::nullopt;
  }
  if (fd_select.format != 3 || !d.has(0, 2)) return std::nullopt;
  std::uint16_t ranges = d.u16(0);
  if (ranges == 0 || ranges == 0xFFFF) return std::nullopt;
  if (!d.has(2, 3)) return std::nullopt;
  std::uint16_t prev_first = d.u16(2);
  std::uint8_t prev_fd = d.u8(4);
  std::size_t p = 5;
  // A range ends where the next record begins, and a closing glyph number ends the last one. With
  // ranges starting at 0 (fd 0) and 5 (fd 1) and the closing number 9, glyph 6 fails 0..4, then
  // matches 5..8 and gives 1.
  for (std::uint32_t i = 1; i <= ranges; ++i) {
    if (!d.has(p, 2)) return std::nullopt;
    std::uint16_t first = d.u16(p);
    if (glyph >= prev_first && glyph < first) return prev_fd;
    // After the last range there is only the two-byte closing number, with no Font DICT index to
    // read.
    if (i == ranges || !d.has(p + 2, 1)) return std::nullopt;
    prev_first = first;
    prev_fd = d.u8(p + 2);
    p += 3;
  }
  return std::nullopt;
}

// Follows glyph to Font DICT to Private DICT to Subrs, decoding the DICTs again on each call. An
// empty result covers both damaged data and a font that simply has no local subroutines for this
// glyph.
std::optional<CffIndex> cid_local_subroutines(const CffTable& cff, std::uint16_t glyph) {
  if (cff.kind != CffTable::Kind::CidKeyed) return std::nullopt;
  auto fd = glyph_fd_index(cff.fd_select, glyph);
  if (!fd) return std::nullopt;
  auto font_dict = cff.fd_array.element(*fd);
  if (!font_dict) return std::nullopt;
  double buf[kCffDictOperands];
  DictReader r(*font_dict);
  std::optional<Range> priv;
  while (auto op = r.next_operator()) {
    if (*op == 18) {
      priv = range_entry(r, buf);
      break;
    }
  }
  if (!priv) return std::nullopt;
  auto dict = range_bytes(cff.table, *priv);
  if (!dict) return std::nullopt;
  PrivateDict pd = read_private_dict(*dict);
  if (!pd.subrs) return std::nullopt;
  auto at = subrs_position(priv->offset, *pd.subrs);
  if (!at) return std::nullopt;
  std::size_t p = *at;
  return CffIndex::read(cff.table, p, false);
}

std::optional<std::uint16_t> sid_to_glyph(const CffCharset& charset, std::uint16_t sid) {
  // SID 0 belongs to glyph 0, which charset data leaves out, so the searches below start at glyph
  // 1.
  if (sid == 0) return 0;
  const Bytes& d = charset.data;
  switch (charset.kind) {
    case CffCharset::Kind::Format0:
      // Entries are two bytes each and the first belongs to glyph 1: a match at i = 4 is glyph 3.
      for (std::size_t i = 0; i + 1 < d.size(); i += 2)
        if (d.u16(i) == sid) return std::uint16_t(i / 2 + 1);
      return std::nullopt;
    case CffCharset::Kind::Format1:
    case CffCharset::Kind::Format2: {
      std::size_t rec = charset.kind == CffCharset::Kind::Format1 ? 3 : 4;
      std::uint32_t glyph = 1;
      for (std::size_t p = 0; p + rec <= d.size(); p += rec) {
        std::uint32_t first = d.u16(p);
        std::uint32_t count = rec == 3 ? d.u8(p + 2) : d.u16(p + 2);
        // With a first range of SID 34 and count 2, SIDs 34 to 36 are glyphs 1 to 3, so SID 35
        // gives 2 and the next range starts at glyph 4. The 32-bit sum keeps first + count from
        // wrapping past 65535.
        if (first <= sid && sid <= first + count) return std::uint16_t(glyph + (sid - first));
        glyph += count + 1;
      }
      return std::nullopt;
    }
    // Predefined charsets have no data to search, so only SID 0 resolves for them.
    default: return std::nullopt;
  }
}

}  // namespace fontdock::opentype
