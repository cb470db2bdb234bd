#pragma once
// The catalogue's records of font files and faces, their JSON forms, and
// building them from a file on disk.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "font-parser/font_parse.hpp"
#include "server/utils/json_reader.hpp"


namespace fontdock::utils {

// A point in time as seconds and nanoseconds since 1970-01-01 00:00:00 UTC.
struct SystemTime {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;  // 0..999,999,999
  auto operator<=>(const SystemTime&) const = default;
};

// One face of a font file, as stored in fontInfo.json.
struct FontDetails {
  std::string path;  // file-system path bytes
  std::string postscript_name;
  std::string used_post_script_name;
  float width = 0;
  float weight = 0;
  std::string style;
  std::string family;
  std::string localized_family;
  std::string localized_style;
  bool italic = false;
  bool monospace = false;
  std::string cover_url;
  bool is_variable = false;
  bool is_system = false;
  bool operator==(const FontDetails&) const = default;
};

// One font file with its faces.
struct FontInfo {
  std::string file_type;
  std::uint64_t size = 0;
  SystemTime created;
  SystemTime modified;
  std::string font_path;  // file-system path bytes
  std::string tag;
  std::vector<FontDetails> info;
  // The file's status change time and identity when it was read; kept in
  // memory only, so that a rewrite that puts size and modification time back,
  // or another file that a link now leads to, still tells.
  SystemTime changed;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FontInfo&) const = default;
};

// A FontInfo as the stored-record reader fills it: stored times are never
// before 1970, so they read into the reader's unsigned time.
struct StoredFontInfo {
  std::string file_type;
  std::uint64_t size = 0;
  json::SystemTime created;
  json::SystemTime modified;
  std::string font_path;
  std::string tag;
  std::vector<FontDetails> info;
  FontInfo to_font_info() &&;
};

// One face in the form the routes answer with.
struct FontDetailsResponse {
  std::string path;
  std::string postscript_name;
  std::string used_post_script_name;
  float width = 0;
  float weight = 0;
  std::string style;
  std::string family;
  std::string localized_family;
  std::string localized_style;
  bool italic = false;
  bool monospace = false;
  std::string cover_url;
  bool is_system = false;
  bool is_variable = false;
};

// Writers append compact JSON; on failure they return the error text and
// leave a partial text that the caller discards.
using JsonError = std::optional<std::string>;
JsonError serialize_font_info(const FontInfo& record, std::string& out);
JsonError serialize_font_details(const FontDetails& record, std::string& out);
JsonError serialize_font_details_response(const FontDetailsResponse& record, std::string& out);
JsonError serialize_font_list(const std::vector<FontDetailsResponse>& records, std::string& out);
JsonError serialize_system_time(const SystemTime& time, std::string& out);

// Readers of the stored forms; they throw json::Error and return nothing partial.
std::vector<FontDetails> deserialize_font_details(std::string_view text);  // the "info" array
FontInfo deserialize_font_info(std::string_view text);

FontDetailsResponse to_font_details_response(const FontInfo& file, const FontDetails& face);

struct FileMetadata {
  std::string file_type;  // "file", "directory" or "unknown"
  SystemTime created;
  SystemTime modified;
  SystemTime changed;  // status change time
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// What tells a file from another, or from itself rewritten: its identity,
// size and times.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  SystemTime created;
  SystemTime modified;
  SystemTime changed;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const FontInfo& record);
FileStamp stamp_of(const FileMetadata& now);

// The text under which the catalogue files a path: the path itself, or, when
// it is not UTF-8, the text the record names it by.
std::string catalogue_text(std::string_view path);

// Status of a path, following symbolic links; the error text on failure.
std::variant<FileMetadata, std::string> get_file_metadata(const std::string& path);
// The same of an open file.
std::variant<FileMetadata, std::string> get_file_metadata(int fd);

// The record of one font file, or an error text.
std::variant<FontInfo, std::string> build_font_info(const std::string& path);
// build_font_info of each path, in order; a failing path does not stop the rest.
std::vector<std::variant<FontInfo, std::string>> build_font_infos(std::vector<std::string> paths);

// The stored face of a parsed record of the font file at `path`; writes the
// record's two preview files into PATH_SVG_DIR.
FontDetails get_font_info(font_parser::FontRecord record, const std::string& path);

// File name stem of a face's previews: its PostScript name with "/" and NUL
// replaced, so that the name cannot leave the preview folder or cut the path.
std::string preview_stem(std::string_view postscript_name);

}  // namespace fontdock::utils

template <>
struct fontdock::json::Record<fontdock::utils::FontDetails> {
  using T = fontdock::utils::FontDetails;
  static constexpr std::string_view name = "FontDetails";
  static constexpr auto fields = std::make_tuple(
      field("path", &T::path), field("postscript_name", &T::postscript_name),
      field("used_post_script_name", &T::used_post_script_name), field("width", &T::width),
      field("weight", &T::weight), field("style", &T::style), field("family", &T::family),
      field("localized_family", &T::localized_family), field("localized_style", &T::localized_style),
      field("italic", &T::italic), field("monospace", &T::monospace), field("cover_url", &T::cover_url),
      field("is_variable", &T::is_variable), field("is_system", &T::is_system));
};

template <>
struct fontdock::json::Record<fontdock::utils::StoredFontInfo> {
  using T = fontdock::utils::StoredFontInfo;
  static constexpr std::string_view name = "FontInfo";
  static constexpr auto fields =
      std::make_tuple(field("file_type", &T::file_type), field("size", &T::size), field("created", &T::created),
                      field("modified", &T::modified), field("font_path", &T::font_path), field("tag", &T::tag),
                      field("info", &T::info));
};
