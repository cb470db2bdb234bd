#pragma once
// Choice of a face's family, style and PostScript names among the records of
// its naming table, by language.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "font-parser/opentype/face.hpp"
#include "font-parser/text_decode.hpp"

namespace fontdock::font_parser {

using opentype::NameRecord;

// The texts of one name ID of one face.
struct NameCandidates {
  std::optional<std::string> english;
  std::optional<std::string> chinese;
  std::optional<std::string> fallback;  // only when english and chinese are both absent
  std::vector<std::string> names;       // every record of the ID, table order

  bool operator==(const NameCandidates&) const = default;
};

// Text of one record by platform and encoding; "" when it does not decode.
std::string decode_name_record(const NameRecord& record);

// Candidates from the records of one name ID, in table order.
NameCandidates name_candidates(std::span<const NameRecord> records_of_id);
// Candidates of one name ID of a face: its records up to the first unreadable one.
NameCandidates name_candidates(const opentype::FontFace& face, std::uint16_t name_id);


// The five name IDs that a record needs.
struct FaceNames {
  NameCandidates postscript;  // 6
  NameCandidates family;      // 1
  NameCandidates typo_family; // 16
  NameCandidates typo_sub;    // 17
  NameCandidates subfamily;   // 2
};
FaceNames face_names(const opentype::FontFace& face);

std::string choose_family(const NameCandidates& id16, const NameCandidates& id1);
std::string choose_localized_family(const NameCandidates& id16, const NameCandidates& id1);
std::string choose_style(const NameCandidates& id17, const NameCandidates& id2,
                         const NameCandidates* instance);
std::string choose_localized_style(const NameCandidates& id17, const NameCandidates& id2);
std::string choose_postscript_name(const FaceNames& names, const NameCandidates* instance,
                                   bool collection);
std::string choose_used_postscript_name(const FaceNames& names, const NameCandidates* instance,
                                        bool collection);

std::string remove_spaces(std::string_view text);

// Six characters drawn uniformly from A-Z, a-z, 0-9.
std::string random_base_name();

// Process-wide language edition; only the default (false) is used.
void set_i18n(bool on);
bool i18n();

}  // namespace fontdock::font_parser
