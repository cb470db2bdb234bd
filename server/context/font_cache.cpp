#include "server/context/font_cache.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "server/utils/env.hpp"
#include "server/utils/json_out.hpp"
#include "server/utils/json_reader.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/text.hpp"

namespace fontdock::context {

namespace {
constexpr std::string_view kTarget = "vellox_service_core::server::context::font_state";
constexpr std::string_view kNotUtf8 = "path contains invalid UTF-8 characters";
}  // namespace

utils::JsonError serialize_font_cache(const FontCache& r, std::string& out) {
  if (!utils::is_valid_utf8(r.file_path)) return std::string(kNotUtf8);
  out += "{\"key\":";
  json::append_json_string(out, r.key);
  out += ",\"fileType\":";
  json::append_json_string(out, r.file_type);
  out += ",\"fileName\":";
  json::append_json_string(out, r.file_name);
  out += ",\"size\":";
  utils::append_json_u64(out, r.size);
  out += ",\"filePath\":";
  json::append_json_string(out, r.file_path);
  out += ",\"count\":";
  utils::append_json_u64(out, r.count);
  out += ",\"createTime\":";
  utils::append_json_i64(out, r.create_time);
  out += ",\"createDate\":";
  json::append_json_string(out, r.create_date);
  out += '}';
  return std::nullopt;
}

void save_fonts_cache(const FontsCacheMap& map) {
  const auto& dir = utils::CACHE_FONTS_DIR.get();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && ::mkdir(dir.c_str(), 0777) != 0)
    log_error(kTarget, "[save_fonts_cache] Failed to create directory {}: {}", dir.native(),
              utils::io_error_text(std::error_code(errno, std::system_category())));
  std::string text = "{";
  bool first = true;
  for (const auto& [key, record] : map) {
    if (!first) text += ',';
    first = false;
    utils::JsonError err;
    if (!utils::is_valid_utf8(key.text())) err = std::string(kNotUtf8);
    else {
      json::append_json_string(text, key.text());
      text += ':';
      err = serialize_font_cache(record, text);
    }
    if (err) {
      // The file keeps its earlier records rather than losing them to "{}".
      log_error(kTarget, "[save_fonts_cache] Error serializing data: {}", *err);
      return;
    }
  }
  text += '}';
  if (auto ec = utils::write_file_atomic(utils::CACHE_FONT_ITEMS_JSON.get(), text))
    log_error(kTarget, "[save_fonts_cache] Failed to save cacheFontItem.json to local file: {}",
              utils::io_error_text(ec));
  else
    log_info(kTarget, "[save_fonts_cache] cacheFontItem.json saved to local file successfully");
}

}  // namespace fontdock::context
