#include "server/utils/get_font_info.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "server/utils/json_out.hpp"
#include "server/utils/text.hpp"

namespace fontdock::utils {

namespace {

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

JsonError append_path(std::string& out, std::string_view path) {
  if (!is_valid_utf8(path)) return std::string(kInvalidPath);
  append_json_string(out, path);
  return std::nullopt;
}

void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out += name;
  out += "\":";
}

}  // namespace

JsonError serialize_system_time(const SystemTime& time, std::string& out) {
  if (time.secs < 0) return std::string("SystemTime must be later than UNIX_EPOCH");
  out += "{\"secs_since_epoch\":";
  append_json_u64(out, static_cast<std::uint64_t>(time.secs));
  out += ",\"nanos_since_epoch\":";
  append_json_u64(out, time.nanos);
  out.push_back('}');
  return std::nullopt;
}

JsonError serialize_font_details(const FontDetails& r, std::string& out) {
  out.push_back('{');
  key(out, "path", true);
  if (auto e = append_path(out, r.path)) return e;
  key(out, "postscript_name");
  append_json_string(out, r.postscript_name);
  key(out, "used_post_script_name");
  append_json_string(out, r.used_post_script_name);
  key(out, "width");
  append_json_f32(out, r.width);
  key(out, "weight");
  append_json_f32(out, r.weight);
  key(out, "style");
  append_json_string(out, r.style);
  key(out, "family");
  append_json_string(out, r.family);
  key(out, "localized_family");
  append_json_string(out, r.localized_family);
  key(out, "localized_style");
  append_json_string(out, r.localized_style);
  key(out, "italic");
  append_json_bool(out, r.italic);
  key(out, "monospace");
  append_json_bool(out, r.monospace);
  key(out, "cover_url");
  append_json_string(out, r.cover_url);
  key(out, "is_variable");
  append_json_bool(out, r.is_variable);
  key(out, "is_system");
  append_json_bool(out, r.is_system);
  out.push_back('}');
  return std::nullopt;
}

JsonError serialize_font_info(const FontInfo& r, std::string& out) {
  out.push_back('{');
  key(out, "file_type", true);
  append_json_string(out, r.file_type);
  key(out, "size");
  append_json_u64(out, r.size);
  key(out, "created");
  if (auto e = serialize_system_time(r.created, out)) return e;
  key(out, "modified");
  if (auto e = serialize_system_time(r.modified, out)) return e;
  key(out, "font_path");
  if (auto e = append_path(out, r.font_path)) return e;
  key(out, "tag");
  append_json_string(out, r.tag);
  key(out, "info");
  out.push_back('[');
  for (std::size_t i = 0; i < r.info.size(); ++i) {
    if (i) out.push_back(',');
    if (auto e = serialize_font_details(r.info[i], out)) return e;
  }
  out += "]}";
  return std::nullopt;
}

JsonError serialize_font_details_response(const FontDetailsResponse& r, std::string& out) {
  out.push_back('{');
  key(out, "path", true);
  if (auto e = append_path(out, r.path)) return e;
  key(out, "postscriptName");
  append_json_string(out, r.postscript_name);
  key(out, "usedPostScriptName");
  append_json_string(out, r.used_post_script_name);
  key(out, "width");
  append_json_f32(out, r.width);
  key(out, "weight");
  append_json_f32(out, r.weight);
  key(out, "style");
  append_json_string(out, r.style);
  key(out, "family");
  append_json_string(out, r.family);
  key(out, "localizedFamily");
  append_json_string(out, r.localized_family);
  key(out, "localizedStyle");
  append_json_string(out, r.localized_style);
  key(out, "italic");
  append_json_bool(out, r.italic);
  key(out, "monospace");
  append_json_bool(out, r.monospace);
  key(out, "coverUrl");
  append_json_string(out, r.cover_url);
  key(out, "isSystem");
  append_json_bool(out, r.is_system);
  key(out, "isVariable");
  append_json_bool(out, r.is_variable);
  out.push_back('}');
  return std::nullopt;
}

JsonError serialize_font_list(const std::vector<FontDetailsResponse>& records, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out.push_back(',');
    if (auto e = serialize_font_details_response(records[i], out)) return e;
  }
  out.push_back(']');
  return std::nullopt;
}

FontDetailsResponse to_font_details_response(const FontInfo& file, const FontDetails& f) {
  return FontDetailsResponse{file.font_path, f.postscript_name, f.used_post_script_name, f.width,
                             f.weight,       f.style,           f.family,                f.localized_family,
                             f.localized_style, f.italic,       f.monospace,             f.cover_url,
                             f.is_system,    f.is_variable};
}

namespace {

bool in_range(const struct statx_timestamp& t) { return t.tv_nsec <= 999'999'999u; }

SystemTime to_time(const struct statx_timestamp& t) { return SystemTime{t.tv_sec, t.tv_nsec}; }

}  // namespace

std::variant<FileMetadata, std::string> get_file_metadata(const std::string& path) {
  struct statx st {};
  if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME, &st) != 0)
    return std::system_category().message(errno);
  FileMetadata m;
  const unsigned type = st.stx_mode & S_IFMT;
  m.file_type = type == S_IFDIR ? "directory" : type == S_IFREG ? "file" : "unknown";
  if (!in_range(st.stx_mtime) || !in_range(st.stx_atime)) return std::string("invalid timestamp");
  m.modified = to_time(st.stx_mtime);
  // A file system without birth times, or one out of range: the modification time.
  m.created = (st.stx_mask & STATX_BTIME) && in_range(st.stx_btime) ? to_time(st.stx_btime) : m.modified;
  m.size = st.stx_size;
  return m;
}

}  // namespace fontdock::utils
