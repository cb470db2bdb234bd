#pragma once
// The font reader's entry: the records of the faces and named instances of
// one font file.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "font-parser/opentype/face.hpp"

namespace fontdock::font_parser {

struct FontRecord {
  std::string family;
  std::string family_svg;
  std::string localized_family;
  std::string localized_style;
  std::string postscript_name;
  std::string style;
  std::string style_svg;
  std::string used_post_script_name;
  float width = 5.0f;
  float weight = 400.0f;
  bool is_variable = false;
  bool italic = false;
  bool monospace = false;
  bool operator==(const FontRecord&) const = default;
};

// What one file may cost: at most this many faces of a collection, or
// distinct named instances of a variable font, are read. Real fonts stay far
// below it; a hostile one can declare tens of thousands, each worth two
// rendered previews.
inline constexpr std::size_t kMaxRecordsPerFile = 256;

// One record per face of a collection (or of every face when all_faces),
// one per distinct named instance of a variable font, else one. Never fails;
// bytes that do not open as a font give an empty list. Collection faces
// declared at an offset already read are not read again.
std::vector<FontRecord> font_parse(std::span<const std::uint8_t> bytes, bool i18n, bool all_faces);
// The same; cut_short tells whether the file held more than kMaxRecordsPerFile
// faces or instances, of which only the first were read.
std::vector<FontRecord> font_parse(std::span<const std::uint8_t> bytes, bool i18n, bool all_faces,
                                   bool& cut_short);

// The record of one face taken as a whole.
FontRecord static_face_record(opentype::FontFace& face, bool collection);

}  // namespace fontdock::font_parser
