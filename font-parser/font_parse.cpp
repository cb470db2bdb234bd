#include "font-parser/font_parse.hpp"

#include <algorithm>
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

std::vector<FontRecord> variable_face_records(FontFace& face) {
  const FaceNames names = face_names(face);
  const std::string family = choose_family(names.typo_family, names.family);
  const std::string localized_family = choose_localized_family(names.typo_family, names.family);

  const auto& fvar = *face.fvar;
  const std::size_t record_size = 4 + 4 * std::size_t(fvar.axis_count) + (fvar.has_postscript_name_id ? 2 : 0);
  // Instances with equal subfamily candidates share one entry: the later
  // coordinates win, the entry keeps its first place.
  std::vector<Instance> instances;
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
    NameCandidates key = name_candidates(face, fvar.instances.u16(at));
    auto same = std::find_if(instances.begin(), instances.end(), [&](const Instance& e) { return e.key == key; });
    if (same != instances.end())
      same->coordinates = std::move(coords);
    else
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

std::vector<FontRecord> font_parse(std::span<const std::uint8_t> bytes, bool i18n, bool all_faces) {
  set_i18n(i18n);
  std::vector<FontRecord> records;
  const bool collection = bytes.size() >= 4 && bytes[0] == 't' && bytes[1] == 't' && bytes[2] == 'c' && bytes[3] == 'f';
  if (all_faces || collection) {
    for (std::uint32_t index = 0;; ++index) {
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
  return variable_face_records(*face);
}

}  // namespace fontdock::font_parser
