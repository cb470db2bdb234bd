#include "font-parser/font_parse.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "font-parser/names.hpp"
#include "font-parser/text_preview.hpp"

namespace fontdock::font_parser {

namespace {

using opentype::FontFace;
using opentype::make_tag;

struct Os2Style {
  float width = 5.0f;
  float weight = 400.0f;
  bool italic = false;
};

Os2Style os2_style(const FontFace& face) {
  Os2Style s;
  if (!face.os2) return s;
  const auto& d = face.os2->data;
  const std::uint16_t width_class = d.u16(6);
  s.width = width_class >= 1 && width_class <= 9 ? float(width_class) : 5.0f;
  s.weight = float(d.u16(4));
  s.italic = (d.u16(62) & 1) != 0;
  return s;
}

bool monospace(const FontFace& face) { return face.fixed_pitch == opentype::FixedPitch::Fixed; }

struct Instance {
  NameCandidates key;
  Coordinates coordinates;
};

// The records of every name ID up to the first unreadable record, in one walk
// of the table, grouped as name_candidates(face, id) would collect them.
std::unordered_map<std::uint16_t, std::vector<NameRecord>> name_records_by_id(const FontFace& face) {
  std::unordered_map<std::uint16_t, std::vector<NameRecord>> by_id;
  const std::uint16_t count = opentype::name_record_count(face);
  for (std::uint16_t i = 0; i < count; ++i) {
    auto r = opentype::name_record(face, i);
    if (!r) break;
    by_id[r->name_id].push_back(*r);
  }
  return by_id;
}

std::vector<FontRecord> variable_face_records(FontFace& face, bool& cut_short) {
  const FaceNames names = face_names(face);
  const std::string family = choose_family(names.typo_family, names.family);
  const std::string localized_family = choose_localized_family(names.typo_family, names.family);

  const auto& fvar = *face.fvar;
  const std::size_t record_size = 4 + 4 * std::size_t(fvar.axis_count) + (fvar.has_postscript_name_id ? 2 : 0);
  const auto name_records = name_records_by_id(face);
  // Instances with equal subfamily candidates share one entry: the later
  // coordinates win, the entry keeps its first place. A name ID met before
  // goes straight to its entry, so repeats cost no name lookup.
  std::vector<Instance> instances;
  std::unordered_map<std::uint16_t, std::size_t> entry_of_name_id;
  for (std::uint16_t i = 0; i < fvar.instance_count; ++i) {
    const std::size_t at = std::size_t(i) * fvar.instance_size;
    if (!fvar.instances.has(at, record_size)) break;
    Coordinates coords;
    coords.reserve(fvar.axis_count);
    for (std::uint16_t a = 0; a < fvar.axis_count; ++a) {
      const auto axis = opentype::fvar_axis(face, a);
      const float value = float(double(fvar.instances.i32(at + 4 + 4 * std::size_t(a))) / 65536.0);
      coords.emplace_back(axis ? axis->tag : 0, value);
    }
    const std::uint16_t name_id = fvar.instances.u16(at);
    if (auto known = entry_of_name_id.find(name_id); known != entry_of_name_id.end()) {
      instances[known->second].coordinates = std::move(coords);
      continue;
    }
    auto records = name_records.find(name_id);
    NameCandidates key = name_candidates(records == name_records.end() ? std::span<const NameRecord>()
                                                                        : std::span(records->second));
    auto same = std::find_if(instances.begin(), instances.end(), [&](const Instance& e) { return e.key == key; });
    if (same != instances.end()) {
      same->coordinates = std::move(coords);
      entry_of_name_id.emplace(name_id, std::size_t(same - instances.begin()));
      continue;
    }
    if (instances.size() == kMaxRecordsPerFile) {
      cut_short = true;
      break;
    }
    entry_of_name_id.emplace(name_id, instances.size());
    instances.push_back({std::move(key), std::move(coords)});
  }
  if (instances.empty()) return {};

  const std::string family_svg = render_text_svg(face, localized_family, {}).value_or(std::string());
  const Os2Style base = os2_style(face);
  std::vector<FontRecord> records;
  records.reserve(instances.size());
  for (const auto& inst : instances) {
    FontRecord r;
    r.family = family;
    r.localized_family = localized_family;
    r.family_svg = family_svg;
    r.style = choose_style(names.typo_sub, names.subfamily, &inst.key);
    r.localized_style = r.style;
    r.postscript_name = choose_postscript_name(names, &inst.key, false);
    r.used_post_script_name = choose_used_postscript_name(names, &inst.key, false);
    r.width = base.width;
    r.weight = base.weight;
    r.italic = false;
    for (const auto& [tag, value] : inst.coordinates) {
      if (tag == make_tag("wdth"))
        r.width = value;
      else if (tag == make_tag("wght"))
        r.weight = value;
      else if (tag == make_tag("slnt") || tag == make_tag("ital"))
        r.italic = value != 0.0f;
    }
    r.style_svg = render_text_svg(face, r.style, inst.coordinates).value_or(std::string());
    r.is_variable = true;
    r.monospace = monospace(face);
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace

FontRecord static_face_record(FontFace& face, bool collection) {
  const FaceNames names = face_names(face);
  FontRecord r;
  r.family = choose_family(names.typo_family, names.family);
  r.style = choose_style(names.typo_sub, names.subfamily, nullptr);
  r.postscript_name = choose_postscript_name(names, nullptr, collection);
  r.localized_family = choose_localized_family(names.typo_family, names.family);
  r.localized_style = choose_localized_style(names.typo_sub, names.subfamily);
  r.used_post_script_name = choose_used_postscript_name(names, nullptr, collection);
  r.family_svg = render_text_svg(face, r.localized_family, {}).value_or(std::string());
  r.style_svg = render_text_svg(face, r.style, {}).value_or(std::string());
  const Os2Style s = os2_style(face);
  r.width = s.width;
  r.weight = s.weight;
  r.italic = s.italic;
  r.monospace = monospace(face);
  r.is_variable = face.fvar.has_value();
  return r;
}

std::vector<FontRecord> font_parse(std::span<const std::uint8_t> bytes, bool i18n, bool all_faces,
                                   bool& cut_short) {
  set_i18n(i18n);
  cut_short = false;
  std::vector<FontRecord> records;
  const bool collection = bytes.size() >= 4 && bytes[0] == 't' && bytes[1] == 't' && bytes[2] == 'c' && bytes[3] == 'f';
  if (all_faces || collection) {
    const opentype::Bytes data(bytes);
    const std::uint32_t declared = collection ? data.u32(8) : 0;
    // A face declared at an offset already read is that face again: a file
    // cannot hold more faces than it has distinct offsets.
    std::unordered_set<std::uint32_t> offsets_read;
    for (std::uint32_t index = 0;; ++index) {
      if (index < declared && data.has(12 + std::size_t(index) * 4, 4)) {
        if (!offsets_read.insert(data.u32(12 + std::size_t(index) * 4)).second) continue;
        if (records.size() == kMaxRecordsPerFile) {
          cut_short = true;
          break;
        }
      }
      auto face = opentype::load_face(bytes, index);
      if (!face) break;
      records.push_back(static_face_record(*face, true));
    }
    return records;
  }
  auto face = opentype::load_face(bytes, 0);
  if (!face) return records;
  if (!face->fvar) {
    records.push_back(static_face_record(*face, false));
    return records;
  }
  return variable_face_records(*face, cut_short);
}

std::vector<FontRecord> font_parse(std::span<const std::uint8_t> bytes, bool i18n, bool all_faces) {
  bool cut_short = false;
  return font_parse(bytes, i18n, all_faces, cut_short);
}

}  // namespace fontdock::font_parser
