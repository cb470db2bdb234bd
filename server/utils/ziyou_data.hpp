#pragma once
// What DodivUzad and ifonts tell about their activated fonts: the records of
// their replies and files, DodivUzad's version and where its local data lies.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/utils/json_reader.hpp"

namespace fontdock::utils {

// One activated font file, in ifonts' list and in DodivUzad's HTTPS reply.
struct MandateItem {
  std::string path;
};

struct MandateList {
  std::vector<MandateItem> data;
};

struct ZiyouConfig {
  std::string version;
};

struct FontInfoRes {
  std::uint32_t id = 0;
};

struct ZiyouLocalData {
  std::vector<FontInfoRes> opt_font;
};

// A semantic version; build identifiers are kept but do not rank.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // dot-separated identifiers after "-", empty when none
  std::string build;  // after "+", empty when none

  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// DodivUzad's version from its config.json, 4.0.7 when it cannot be read.
// Blocking (file system, home folder).
SemVer get_version_from_config();

// DodivUzad's localData.json: in its data folder from 4.1.0 on, else in the
// home folder. Blocking.
std::optional<std::string> get_ziyou_local_data_path();

// The file as a ZiyouLocalData record, or the error text.
std::variant<ZiyouLocalData, std::string> read_ziyou_local_data(const std::string& path);

// ASCII letters lowered, every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace fontdock::utils

template <>
struct fontdock::json::Record<fontdock::utils::MandateItem> {
  static constexpr std::string_view name = "MandateItem";
  static constexpr auto fields = std::make_tuple(json::field("path", &fontdock::utils::MandateItem::path));
};

template <>
struct fontdock::json::Record<fontdock::utils::MandateList> {
  static constexpr std::string_view name = "MandateList";
  static constexpr auto fields = std::make_tuple(json::field("data", &fontdock::utils::MandateList::data));
};

template <>
struct fontdock::json::Record<fontdock::utils::ZiyouConfig> {
  static constexpr std::string_view name = "ZiyouConfig";
  static constexpr auto fields = std::make_tuple(json::field("version", &fontdock::utils::ZiyouConfig::version));
};

template <>
struct fontdock::json::Record<fontdock::utils::FontInfoRes> {
  static constexpr std::string_view name = "FontInfoRes";
  static constexpr auto fields = std::make_tuple(json::field("id", &fontdock::utils::FontInfoRes::id));
};

template <>
struct fontdock::json::Record<fontdock::utils::ZiyouLocalData> {
  static constexpr std::string_view name = "ZiyouLocalData";
  static constexpr auto fields =
      std::make_tuple(json::field("optFont", &fontdock::utils::ZiyouLocalData::opt_font));
};
