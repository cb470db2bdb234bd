/*
 * Builds a FontFace from raw font bytes and answers simple queries on it. load_face finds the
 * table directory, directly or through a collection header, and records each known table's byte
 * range in a slot. It then reads head, hhea and maxp, without which loading fails, because their
 * values are needed to size hmtx and loca. The other tables go through small readers that check
 * the header and return views, and a reader that fails just leaves its table absent. The query
 * functions at the end decode records from those views on demand.
 */
#include "font-parser/opentype/face.hpp"

#include <algorithm>

namespace fontdock::opentype {
namespace {

constexpr Tag kTrue = make_tag("true");
constexpr Tag kOtto = make_tag("OTTO");
constexpr Tag kTtcf = make_tag("ttcf");

// The collection tag is not accepted here, so an offset inside a collection cannot lead to another
// collection.
bool is_font_tag(Tag t) { return t == 0x00010000 || t == kOtto || t == kTrue; }

// Indexes into the tables array of load_face. kSlotCount is that array's size and must stay last.
enum Slot { kHead, kHhea, kMaxp, kHmtx, kLoca, kGlyf, kGvar, kHvar, kCmap, kName, kOs2, kPost,
            kFvar, kAvar, kCff, kCff2, kSlotCount };

// Gives -1 for a table the face does not use, which load_face skips. A new table needs both a slot
// and a case here.
int slot_of(Tag t) {
  switch (t) {
    case make_tag("head"): return kHead;
    case make_tag("hhea"): return kHhea;
    case make_tag("maxp"): return kMaxp;
    case make_tag("hmtx"): return kHmtx;
    case make_tag("loca"): return kLoca;
    case make_tag("glyf"): return kGlyf;
    case make_tag("gvar"): return kGvar;
    case make_tag("HVAR"): return kHvar;
    case make_tag("cmap"): return kCmap;
    case make_tag("name"): return kName;
    case make_tag("OS/2"): return kOs2;
    case make_tag("post"): return kPost;
    case make_tag("fvar"): return kFvar;
    case make_tag("avar"): return kAvar;
    case make_tag("CFF "): return kCff;
    case make_tag("CFF2"): return kCff2;
    default: return -1;
  }
}

// Keeps only the full four-byte records; the bearings that may follow are not part of the view.
// Refusing zero records lets base_advance subtract 1 from the count. With 3 records and 10 glyphs,
// metrics_limit is 10.
std::optional<HmtxTable> read_hmtx(Bytes t, std::uint16_t n_hmetrics, std::uint16_t num_glyphs) {
  if (n_hmetrics == 0 || !t.has(0, std::size_t(n_hmetrics) * 4)) return std::nullopt;
  return HmtxTable{t.sub(0, std::size_t(n_hmetrics) * 4), n_hmetrics, std::max(n_hmetrics, num_glyphs)};
}

std::optional<LocaTable> read_loca(Bytes t, bool long_offsets, std::uint16_t num_glyphs) {
  std::size_t entry = long_offsets ? 4 : 2;
  std::size_t quotient = t.size() / entry;
  if (quotient >= 65536) return std::nullopt;
  // One entry more than there are glyphs, since a glyph's end is the next entry. The count stays
  // at 0xFFFF when adding one would leave the 16-bit range.
  std::uint32_t wanted = num_glyphs == 0xFFFF ? 0xFFFF : std::uint32_t(num_glyphs) + 1;
  // A short table is cut down rather than refused: 10 glyphs want 11 entries, but 16 bytes of
  // two-byte offsets give a count of 8. Users must check against count, not num_glyphs.
  std::uint32_t count = std::min<std::uint32_t>(wanted, std::uint32_t(quotient));
  return LocaTable{t.sub(0, count * entry), count, long_offsets};
}

// Guarantees that all encoding records fit, which lookup_glyph depends on when it reads them
// unchecked. The subtables are not looked at here.
std::optional<CmapTable> read_cmap(Bytes t) {
  if (t.size() < 4) return std::nullopt;
  std::uint16_t n = t.u16(2);
  if (!t.has(4, std::size_t(n) * 8)) return std::nullopt;
  return CmapTable{t, n};
}

std::optional<NameTable> read_name(Bytes t) {
  if (!t.has(0, 2)) return std::nullopt;
  std::uint16_t version = t.u16(0);
  if (version > 1 || t.size() < 6) return std::nullopt;
  std::uint16_t count = t.u16(2);
  std::size_t records_end = 6 + std::size_t(count) * 12;
  if (!t.has(6, std::size_t(count) * 12)) return std::nullopt;
  std::uint16_t storage = t.u16(4);
  if (storage > t.size()) return std::nullopt;
  // Storage starts no earlier than the end of the records. With 2 records they end at 6 + 24 = 30,
  // so a stored offset of 6 becomes 30. Both values were checked against the table size above.
  return NameTable{count, t.sub(6, std::size_t(count) * 12), t.from(std::max<std::size_t>(storage, records_end))};
}

std::optional<Os2Table> read_os2(Bytes t) {
  // Minimum table length for versions 0 to 5. The version test must come before the index into
  // this array.
  static constexpr std::size_t kMin[] = {78, 86, 96, 96, 96, 100};
  if (!t.has(0, 2)) return std::nullopt;
  std::uint16_t version = t.u16(0);
  if (version > 5 || t.size() < kMin[version]) return std::nullopt;
  return Os2Table{version, t};
}

FixedPitch read_post(Bytes t) {
  if (t.size() < 32) return FixedPitch::Absent;
  std::uint32_t v = t.u32(0);
  if (v != 0x00010000 && v != 0x00020000 && v != 0x00025000 && v != 0x00030000 && v != 0x00040000)
    return FixedPitch::Absent;
  // Version 2 also carries a glyph count at 32 and two bytes per glyph from 34; if these do not
  // fit, the pitch flag is ignored as well.
  if (v == 0x00020000) {
    if (t.size() < 34 || !t.has(34, std::size_t(t.u16(32)) * 2)) return FixedPitch::Absent;
  }
  return t.u32(12) != 0 ? FixedPitch::Fixed : FixedPitch::Proportional;
}

std::optional<FvarTable> read_fvar(Bytes t) {
  if (!t.has(0, 4) || t.u32(0) != 0x00010000 || t.size() < 16) return std::nullopt;
  std::uint16_t axis_count = t.u16(8);
  if (axis_count == 0) return std::nullopt;
  std::size_t axes = t.u16(4);
  std::size_t axes_len = std::size_t(axis_count) * 20;
  if (!t.has(axes, axes_len)) return std::nullopt;
  std::uint16_t instance_size = t.u16(14);
  // An instance holds two 16-bit fields and one 32-bit coordinate per axis, plus an optional
  // 16-bit name id. For 2 axes the size is 12 or 14, and the size alone tells whether the id is
  // there.
  std::uint16_t without_ps = std::uint16_t(axis_count * 4 + 4);
  std::uint16_t with_ps = std::uint16_t(axis_count * 4 + 6);
  if (instance_size != without_ps && instance_size != with_ps) return std::nullopt;
  FvarTable f;
  f.axes = t.sub(axes, axes_len);
  f.axis_count = axis_count;
  f.instance_count = t.u16(12);
  f.instance_size = instance_size;
  f.has_postscript_name_id = instance_size == with_ps;
  f.instances = t.from(axes + axes_len);
  return f;
}

// The segment maps are stored without being walked, so their lengths still have to be checked by
// whoever reads them.
std::optional<AvarTable> read_avar(Bytes t) {
  if (!t.has(0, 4) || t.u32(0) != 0x00010000 || t.size() < 8) return std::nullopt;
  return AvarTable{t.u16(6), t.from(8)};
}

std::optional<GvarTable> read_gvar(Bytes t) {
  if (!t.has(0, 4) || t.u32(0) != 0x00010000 || t.size() < 20) return std::nullopt;
  GvarTable g;
  g.axis_count = t.u16(4);
  if (g.axis_count == 0) return std::nullopt;
  std::uint32_t shared_off = t.u32(8);
  if (shared_off > t.size()) return std::nullopt;
  g.shared_tuple_count = t.u16(6);
  // The product of two 16-bit counts fits in 32 bits. Each value takes two bytes: 3 tuples on 2
  // axes make 6 values, or 12 bytes.
  std::uint32_t shared_values = std::uint32_t(g.shared_tuple_count) * g.axis_count;
  if (shared_values > 0xFFFF || !t.has(shared_off, std::size_t(shared_values) * 2)) return std::nullopt;
  g.shared_tuples = t.sub(shared_off, std::size_t(shared_values) * 2);
  std::uint32_t data_off = t.u32(16);
  if (data_off > t.size()) return std::nullopt;
  g.glyph_count = t.u16(12);
  if (g.glyph_count == 0xFFFF) return std::nullopt;
  g.long_offsets = (t.u16(14) & 1) != 0;
  // There is one offset more than glyphs, so the last glyph also has an end. 100 glyphs with short
  // offsets take 202 bytes from byte 20.
  std::size_t offsets_len = (std::size_t(g.glyph_count) + 1) * (g.long_offsets ? 4 : 2);
  if (!t.has(20, offsets_len)) return std::nullopt;
  g.offsets = t.sub(20, offsets_len);
  g.data = t.from(data_off);
  return g;
}

// Unlike the advance map offset, which is stored as read, the variation store is parsed here, and
// its failure drops the whole table.
std::optional<HvarTable> read_hvar(Bytes t) {
  if (!t.has(0, 4) || t.u32(0) != 0x00010000 || t.size() < 8) return std::nullopt;
  std::uint32_t store_off = t.u32(4);
  if (store_off > t.size()) return std::nullopt;
  auto store = read_item_variation_store(t, store_off);
  if (!store || t.size() < 20) return std::nullopt;
  return HvarTable{t, *store, t.u32(8)};
}

}  // namespace

std::optional<FontFace> load_face(std::span<const std::uint8_t> bytes, std::uint32_t face_index) {
  Bytes data(bytes);
  if (data.size() < 4) return std::nullopt;
  Tag tag = data.tag(0);
  std::size_t dir;
  if (is_font_tag(tag)) {
    if (face_index != 0) return std::nullopt;
    // Position just after the four-byte tag, where the table count sits. Both branches set it the
    // same way.
    dir = 4;
  } else if (tag == kTtcf) {
    if (data.size() < 12) return std::nullopt;
    std::uint32_t num_fonts = data.u32(8);
    if (!data.has(12, std::size_t(num_fonts) * 4)) return std::nullopt;
    if (face_index >= num_fonts) return std::nullopt;
    std::uint32_t off = data.u32(12 + std::size_t(face_index) * 4);
    // A font offset that points into the collection header or its offset list is refused, as is
    // one past the data.
    if (off < 12 + std::size_t(num_fonts) * 4 || off > data.size()) return std::nullopt;
    if (!data.has(off, 4) || !is_font_tag(data.tag(off))) return std::nullopt;
    dir = std::size_t(off) + 4;
  } else {
    return std::nullopt;
  }

  if (!data.has(dir, 2)) return std::nullopt;
  std::uint16_t num_tables = data.u16(dir);
  // Skips the table count and three 16-bit search fields that are not used here.
  std::size_t records = dir + 8;
  if (!data.has(dir, 8 + std::size_t(num_tables) * 16)) return std::nullopt;

  // Absent: not in the directory, or its range runs past the data.
  std::array<std::optional<Bytes>, kSlotCount> tables{};
  for (std::uint16_t i = 0; i < num_tables; ++i) {
    std::size_t r = records + std::size_t(i) * 16;
    int slot = slot_of(data.tag(r));
    if (slot < 0) continue;
    // A later record of the same tag wins, even when its range is unusable.
    std::uint32_t off = data.u32(r + 8), len = data.u32(r + 12);
    // Offsets count from the start of the whole data, also for a collection member, so several
    // faces can point at the same table.
    tables[slot] = data.has(off, len) ? std::optional<Bytes>(data.sub(off, len)) : std::nullopt;
  }

  FontFace f;
  f.data = data;
  // A missing table becomes an empty view and fails the same length test as one that is too short.
  // hhea and maxp work the same way.
  Bytes head = tables[kHead].value_or(Bytes());
  if (head.size() < 54) return std::nullopt;
  f.units_per_em = head.u16(18);
  if (f.units_per_em < 16 || f.units_per_em > 16384) return std::nullopt;
  std::uint16_t loca_format = head.u16(50);
  if (loca_format > 1) return std::nullopt;
  f.long_loca = loca_format == 1;

  Bytes hhea = tables[kHhea].value_or(Bytes());
  if (hhea.size() < 36) return std::nullopt;
  std::uint16_t n_hmetrics = hhea.u16(34);

  Bytes maxp = tables[kMaxp].value_or(Bytes());
  if (maxp.size() < 4) return std::nullopt;
  std::uint32_t maxp_version = maxp.u32(0);
  if (maxp_version != 0x00005000 && maxp_version != 0x00010000) return std::nullopt;
  if (maxp.size() < 6) return std::nullopt;
  f.num_glyphs = maxp.u16(4);
  if (f.num_glyphs == 0) return std::nullopt;

  // Runs a reader only when its table was located. The return type follows the reader, so absent
  // and malformed both end as an empty optional and do not stop loading.
  auto opt = [&](int slot, auto read) -> decltype(read(Bytes())) {
    if (!tables[slot]) return std::nullopt;
    return read(*tables[slot]);
  };
  f.hmtx = opt(kHmtx, [&](Bytes t) { return read_hmtx(t, n_hmetrics, f.num_glyphs); });
  f.loca = opt(kLoca, [&](Bytes t) { return read_loca(t, f.long_loca, f.num_glyphs); });
  // Glyph data cannot be found without offsets, so glyf is dropped when loca is unusable. has_glyf
  // tells a present but empty table from a missing one.
  if (f.loca && tables[kGlyf]) {
    f.glyf = *tables[kGlyf];
    f.has_glyf = true;
  }
  f.cmap = opt(kCmap, read_cmap);
  f.name = opt(kName, read_name);
  f.os2 = opt(kOs2, read_os2);
  f.fixed_pitch = tables[kPost] ? read_post(*tables[kPost]) : FixedPitch::Absent;
  f.fvar = opt(kFvar, read_fvar);
  f.avar = opt(kAvar, read_avar);
  f.gvar = opt(kGvar, read_gvar);
  f.hvar = opt(kHvar, read_hvar);
  // The raw bytes are kept apart from the parse result: they stay set even when parsing below
  // fails.
  f.cff_bytes = tables[kCff].value_or(Bytes());
  f.cff2_bytes = tables[kCff2].value_or(Bytes());
  if (tables[kCff]) f.cff = parse_cff_table(*tables[kCff]);
  if (tables[kCff2]) f.cff2 = parse_cff2_table(*tables[kCff2]);

  // Limited to the fixed coordinates array: a font with 80 axes gets 64 coordinates, while fvar
  // still reports 80. The coordinates themselves stay zero after loading.
  if (f.fvar) f.coordinate_count = std::min<std::uint16_t>(f.fvar->axis_count, kMaxCoordinates);
  return f;
}

std::uint16_t name_record_count(const FontFace& face) { return face.name ? face.name->count : 0; }

// Can give nothing for an index below name_record_count, so a loop over the records should skip
// such an entry and not take it as the end.
std::optional<NameRecord> name_record(const FontFace& face, std::uint16_t i) {
  if (!face.name || i >= face.name->count) return std::nullopt;
  Bytes r = face.name->records.sub(std::size_t(i) * 12, 12);
  if (r.empty()) return std::nullopt;
  NameRecord rec{r.u16(0), r.u16(2), r.u16(4), r.u16(6), {}};
  if (rec.platform_id > 4) return std::nullopt;
  std::uint16_t length = r.u16(8);
  std::uint16_t offset = r.u16(10);
  if (!face.name->storage.has(offset, length)) return std::nullopt;
  rec.text = face.name->storage.sub(offset, length);
  return rec;
}

namespace {
// Encodes one code point in one to four bytes, for example U+20AC as E2 82 AC. Surrogates are not
// filtered here; name_record_text handles them first.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}
}  // namespace

std::optional<std::string> name_record_text(const NameRecord& record) {
  bool unicode = record.platform_id == 0 ||
                 (record.platform_id == 3 && (record.encoding_id == 0 || record.encoding_id == 1));
  if (!unicode) return std::nullopt;
  std::string out;
  // The text is read as 16-bit units, so an odd last byte is ignored.
  std::size_t units = record.text.size() / 2;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t u = record.text.u16(i * 2);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units) return std::nullopt;
      std::uint32_t lo = record.text.u16((i + 1) * 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
      // increment skips the low half; an unpaired half makes the whole text fail.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::optional<std::uint16_t> base_advance(const FontFace& face, std::uint16_t glyph) {
  if (!face.hmtx || glyph >= face.hmtx->metrics_limit) return std::nullopt;
  // Glyphs past the last full record share its advance: with 3 records, glyph 7 uses record 2.
  std::uint16_t rec = glyph < face.hmtx->number_of_hmetrics ? glyph : face.hmtx->number_of_hmetrics - 1;
  return face.hmtx->metrics.u16(std::size_t(rec) * 4);
}

std::optional<FvarAxis> fvar_axis(const FontFace& face, std::uint16_t i) {
  if (!face.fvar || i >= face.fvar->axis_count) return std::nullopt;
  Bytes a = face.fvar->axes.sub(std::size_t(i) * 20, 20);
  // Dividing by 65536 turns 16.16 fixed point into a float, so 0x00018000 becomes 1.5.
  return FvarAxis{a.tag(0), float(a.i32(4)) / 65536.0f, float(a.i32(8)) / 65536.0f,
                  float(a.i32(12)) / 65536.0f, a.u16(16), a.u16(18)};
}

}  // namespace fontdock::opentype
