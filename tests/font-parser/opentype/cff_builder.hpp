/*
 * Turns short text programs and a few settings into complete font tables for tests. Charstrings
 * are encoded first and packed into INDEX structures; the table builders then add up the sizes of
 * all parts to get the offsets, and last write the dictionaries that hold those offsets. This
 * works because dictionary numbers have a fixed width, so a dictionary's length is known before
 * its values are. The order in which the parts are joined at the end must match the order in which
 * their sizes were added, or the offsets point to the wrong place.
 */
#pragma once
// Builds small "CFF " and "CFF2" tables byte by byte for the table and program tests.
// Charstrings are written as text: "100 0 rmoveto 1.5 hlineto endchar".
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fontdock::opentype::testing {

using ByteVec = std::vector<std::uint8_t>;

inline void put_u16(ByteVec& b, unsigned v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
inline void put_u32(ByteVec& b, std::uint32_t v) {
  put_u16(b, v >> 16);
  put_u16(b, v & 0xFFFF);
}

// Assembles a charstring; integers use the 28 form, numbers with a point the 255 form,
// "raw:XX" puts one byte (hint mask bytes, reserved operators).
inline ByteVec charstring(const std::string& text) {
  // Operators whose first byte is 12 take two bytes. "escape" writes the 12 alone, so that a raw
  // byte after it can form a reserved operator.
  static const std::map<std::string, std::vector<int>> ops = {
      {"hstem", {1}},       {"vstem", {3}},        {"vmoveto", {4}},     {"rlineto", {5}},
      {"hlineto", {6}},     {"vlineto", {7}},      {"rrcurveto", {8}},   {"callsubr", {10}},
      {"return", {11}},     {"endchar", {14}},     {"vsindex", {15}},    {"blend", {16}},
      {"hstemhm", {18}},    {"hintmask", {19}},    {"cntrmask", {20}},   {"rmoveto", {21}},
      {"hmoveto", {22}},    {"vstemhm", {23}},     {"rcurveline", {24}}, {"rlinecurve", {25}},
      {"vvcurveto", {26}},  {"hhcurveto", {27}},   {"callgsubr", {29}},  {"vhcurveto", {30}},
      {"hvcurveto", {31}},  {"hflex", {12, 34}},   {"flex", {12, 35}},   {"hflex1", {12, 36}},
      {"flex1", {12, 37}},  {"dotsection", {12, 0}}, {"escape", {12}},
  };
  ByteVec out;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) {
    if (auto it = ops.find(tok); it != ops.end()) {
      for (int b : it->second) out.push_back(std::uint8_t(b));
    } else if (tok.rfind("raw:", 0) == 0) {
      out.push_back(std::uint8_t(std::stoul(tok.substr(4), nullptr, 16)));
    } else if (tok.find('.') != std::string::npos) {
      // 16.16 fixed point: 1.5 becomes 98304 and is written as FF 00 01 80 00.
      auto fixed = std::int32_t(std::lround(std::stod(tok) * 65536));
      out.push_back(255);
      put_u32(out, std::uint32_t(fixed));
    } else {
      out.push_back(28);
      // 100 is written as 1C 00 64. Values must fit 16 signed bits. A misspelt operator ends up
      // here too, and stoi throws on it.
      put_u16(out, std::uint16_t(std::int16_t(std::stoi(tok))));
    }
  }
  return out;
}

// An INDEX with offset size 4 (count16: 16-bit count, else 32-bit).
inline ByteVec index(const std::vector<ByteVec>& items, bool count16 = true) {
  ByteVec b;
  if (count16)
    put_u16(b, unsigned(items.size()));
  else
    put_u32(b, std::uint32_t(items.size()));
  // An empty INDEX is just its count, 2 or 4 bytes long, with no offset size and no offsets.
  if (items.empty()) return b;
  b.push_back(4);
  // Offsets count from the byte before the data, so the first is 1, and there is one more offset
  // than items. Items of 3 and 2 bytes give 1, 4, 6.
  std::uint32_t off = 1;
  put_u32(b, off);
  for (const auto& it : items) put_u32(b, off += std::uint32_t(it.size()));
  for (const auto& it : items) b.insert(b.end(), it.begin(), it.end());
  return b;
}

// A DICT integer in the fixed-width 29 form, so offsets do not change sizes.
inline ByteVec dict_int(std::int32_t v) {
  ByteVec b{29};
  put_u32(b, std::uint32_t(v));
  return b;
}
inline ByteVec cat(std::initializer_list<ByteVec> parts) {
  ByteVec b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

struct CffSpec {
  std::vector<std::string> glyphs;
  std::vector<std::string> local_subrs;   // none: no Subrs entry
  std::vector<std::string> global_subrs;
  ByteVec top_extra;                      // DICT bytes put before the generated entries
  ByteVec private_extra;
  bool with_private = true;
  std::uint8_t major = 1;
};

inline ByteVec build_cff(const CffSpec& s) {
  ByteVec header{s.major, 0, 4, 4};
  ByteVec names = index({{'F'}});
  std::vector<ByteVec> glyphs, locals, globals;
  for (const auto& g : s.glyphs) glyphs.push_back(charstring(g));
  for (const auto& g : s.local_subrs) locals.push_back(charstring(g));
  for (const auto& g : s.global_subrs) globals.push_back(charstring(g));
  ByteVec strings = index({});
  ByteVec gsubrs = index(globals);
  ByteVec cs = index(glyphs);
  ByteVec priv_body = s.private_extra;
  // A Subrs entry takes 6 bytes: a 5-byte number and its operator.
  std::size_t priv_len = priv_body.size() + (locals.empty() ? 0 : 6);
  // 6 bytes for the CharStrings entry, and 11 for Private, which has two numbers, size and offset,
  // before its operator.
  std::size_t top_len = s.top_extra.size() + 6 + (s.with_private ? 11 : 0);
  // An INDEX with one item: 2-byte count, offset size, two 4-byte offsets, then the dictionary
  // itself.
  std::size_t top_index_len = 2 + 1 + 8 + top_len;
  std::size_t cs_off = header.size() + names.size() + top_index_len + strings.size() + gsubrs.size();
  std::size_t priv_off = cs_off + cs.size();
  ByteVec top = cat({s.top_extra, dict_int(std::int32_t(cs_off)), {17}});
  if (s.with_private)
    top = cat({top, dict_int(std::int32_t(priv_len)), dict_int(std::int32_t(priv_off)), {18}});
  ByteVec priv = priv_body;
  // The Subrs offset counts from the start of the Private DICT. The local INDEX follows that
  // dictionary directly, so the offset equals the dictionary's own length.
  if (!locals.empty()) priv = cat({priv, dict_int(std::int32_t(priv_len)), {19}});
  ByteVec out = cat({header, names, index({top}), strings, gsubrs, cs});
  // Local subroutines are written only along with a Private DICT. If there are none, an empty
  // INDEX of 2 bytes follows that nothing points to.
  if (s.with_private) out = cat({out, priv, index(locals)});
  return out;
}

// A CID-keyed table: charset format 0, FDSelect format 3 from (first glyph, Font DICT)
// ranges up to `sentinel`, and one Font DICT per entry of `fds` with its local subroutines
// (none: a Private DICT without Subrs).
inline ByteVec build_cid_cff(const std::vector<std::string>& glyph_programs,
                             const std::vector<std::vector<std::string>>& fds,
                             const std::vector<std::pair<unsigned, unsigned>>& ranges, unsigned sentinel) {
  ByteVec header{1, 0, 4, 4};
  ByteVec names = index({{'F'}});
  std::vector<ByteVec> glyphs;
  for (const auto& g : glyph_programs) glyphs.push_back(charstring(g));
  ByteVec strings = index({});
  ByteVec gsubrs = index({});
  ByteVec cs = index(glyphs);
  // The 5 leading bytes of the CID marker, 6 each for charset and CharStrings, and 7 each for
  // FDArray and FDSelect, whose operators take two bytes. A change to the entries in the Top DICT
  // below must change this sum too.
  const std::size_t top_len = 31;
  std::size_t cs_off = header.size() + names.size() + (2 + 1 + 8 + top_len) + strings.size() + gsubrs.size();
  std::size_t charset_off = cs_off + cs.size();
  ByteVec charset{0};
  // Glyph 0 is left out of a charset. The others get their own index as CID.
  for (std::size_t g = 1; g < glyphs.size(); ++g) put_u16(charset, unsigned(g));
  std::size_t fdselect_off = charset_off + charset.size();
  ByteVec fdselect{3};
  put_u16(fdselect, unsigned(ranges.size()));
  // A range ends where the next one starts, and the last one ends at the sentinel. The values are
  // written as given, without a check of their order.
  for (auto [first, fd] : ranges) {
    put_u16(fdselect, first);
    fdselect.push_back(std::uint8_t(fd));
  }
  put_u16(fdselect, sentinel);
  std::size_t fdarray_off = fdselect_off + fdselect.size();
  // The Private data starts right after the FDArray, whose size is known up front: two Font DICTs
  // take 2 + 1 + 12 + 22 = 37 bytes.
  std::size_t at = fdarray_off + 2 + 1 + 4 * (fds.size() + 1) + 11 * fds.size();
  std::vector<ByteVec> font_dicts;
  ByteVec tail;
  for (const auto& subrs : fds) {
    // Without subroutines the Private DICT has size 0 and adds nothing to the tail, so the next
    // one gets the same offset.
    std::size_t priv_len = subrs.empty() ? 0 : 6;
    font_dicts.push_back(cat({dict_int(std::int32_t(priv_len)), dict_int(std::int32_t(at)), {18}}));
    if (!subrs.empty()) {
      std::vector<ByteVec> locals;
      for (const auto& g : subrs) locals.push_back(charstring(g));
      ByteVec li = index(locals);
      tail = cat({tail, dict_int(std::int32_t(priv_len)), {19}, li});
      // Must grow by exactly what was just added to the tail, as the next Font DICT takes its
      // offset from here.
      at += priv_len + li.size();
    }
  }
  ByteVec top = cat({{139, 139, 139, 12, 30}, dict_int(std::int32_t(charset_off)), {15},
                     dict_int(std::int32_t(fdarray_off)), {12, 36}, dict_int(std::int32_t(fdselect_off)),
                     {12, 37}, dict_int(std::int32_t(cs_off)), {17}});
  return cat({header, names, index({top}), strings, gsubrs, cs, charset, fdselect, index(font_dicts), tail});
}

struct Region {
  // Needs as many entries as the axis_count given to var_store, which computes the offsets from
  // that count but writes what is in here.
  std::vector<std::array<double, 3>> axes;  // start, peak, end per axis
};

// An item variation store with no deltas: regions and, per data, its region indexes.
inline ByteVec var_store(unsigned axis_count, const std::vector<Region>& regions,
                         const std::vector<std::vector<unsigned>>& data) {
  ByteVec b;
  put_u16(b, 1);
  // 8 bytes of format, list offset and data count, then a 4-byte offset per data block. With one
  // axis, one region and one block, the region list is at 12 and the block at 22.
  std::uint32_t list_off = 8 + 4 * std::uint32_t(data.size());
  put_u32(b, list_off);
  put_u16(b, unsigned(data.size()));
  std::uint32_t off = list_off + 4 + 6 * axis_count * std::uint32_t(regions.size());
  for (const auto& d : data) {
    put_u32(b, off);
    off += 6 + 2 * std::uint32_t(d.size());
  }
  put_u16(b, axis_count);
  put_u16(b, unsigned(regions.size()));
  for (const auto& r : regions)
    for (const auto& a : r.axes)
      for (double v : a) put_u16(b, std::uint16_t(std::int16_t(std::lround(v * 16384))));
  for (const auto& d : data) {
    // Item count and word delta count are both 0; the region indexes are what "blend" needs to
    // know how many deltas each value has.
    put_u16(b, 0);
    put_u16(b, 0);
    put_u16(b, unsigned(d.size()));
    for (unsigned i : d) put_u16(b, i);
  }
  return b;
}

struct Cff2Spec {
  std::vector<std::string> glyphs;
  // The default is one Font DICT without local subroutines.
  std::vector<std::string> global_subrs;
  // Font DICTs; each entry is the Private DICT's local subroutines (none: no Subrs entry).
  std::vector<std::vector<std::string>> font_dicts = {{}};
  ByteVec store;  // empty: no VariationStore
  std::uint8_t major = 2;
};

inline ByteVec build_cff2(const Cff2Spec& s) {
  std::vector<ByteVec> glyphs, globals;
  for (const auto& g : s.glyphs) glyphs.push_back(charstring(g));
  for (const auto& g : s.global_subrs) globals.push_back(charstring(g));
  // CharStrings takes 6 bytes, FDArray 7 because of its two-byte operator, and the store another 6
  // if there is one. The entries written below must add up to this.
  std::size_t top_len = 6 + 7 + (s.store.empty() ? 0 : 6);
  std::size_t header = 5;
  // CFF2 uses 32-bit INDEX counts, so an empty INDEX takes 4 bytes here.
  ByteVec gsubrs = index(globals, false);
  ByteVec cs = index(glyphs, false);
  std::size_t cs_off = header + top_len + gsubrs.size();
  std::size_t fd_off = cs_off + cs.size();
  // Font DICTs are fixed size (11 bytes), so the FDArray's size is known up front.
  std::size_t n = s.font_dicts.size();
  std::size_t fd_len = 4 + 1 + 4 * (n + 1) + 11 * n;
  std::size_t at = fd_off + fd_len;
  std::vector<ByteVec> font_dicts;
  ByteVec tail;
  for (const auto& subrs : s.font_dicts) {
    std::size_t priv_len = subrs.empty() ? 0 : 6;
    font_dicts.push_back(cat({dict_int(std::int32_t(priv_len)), dict_int(std::int32_t(at)), {18}}));
    if (!subrs.empty()) {
      std::vector<ByteVec> locals;
      for (const auto& g : subrs) locals.push_back(charstring(g));
      ByteVec li = index(locals, false);
      tail = cat({tail, dict_int(std::int32_t(priv_len)), {19}, li});
      at += priv_len + li.size();
    }
  }
  // After the loop this is the end of the last Private data, which is where the store is appended.
  std::size_t store_off = at;
  ByteVec top = cat({dict_int(std::int32_t(cs_off)), {17}, dict_int(std::int32_t(fd_off)), {12, 36}});
  if (!s.store.empty()) top = cat({top, dict_int(std::int32_t(store_off)), {24}});
  // The Top DICT is not wrapped in an INDEX; the header's last two bytes give its length, which
  // makes the header 5 bytes long.
  ByteVec out{s.major, 0, 5};
  put_u16(out, unsigned(top.size()));
  out = cat({out, top, gsubrs, cs, index(font_dicts, false), tail});
  if (!s.store.empty()) {
    // The store offset points at this 2-byte length and not at the store itself, so a store must
    // stay below 65536 bytes.
    put_u16(out, unsigned(s.store.size()));
    out = cat({out, s.store});
  }
  return out;
}

}  // namespace fontdock::opentype::testing
