#include "server/context/font_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "server/context/font_state.hpp"
#include "server/utils/atomic_file.hpp"
#include "server/utils/blocking.hpp"
#include "server/utils/env.hpp"
#include "server/utils/json_out.hpp"
#include "server/utils/json_reader.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/text.hpp"

namespace fontdock::context {

namespace {
constexpr std::string_view kTarget = "vellox_service_core::server::context::font_state";
constexpr std::string_view kNotUtf8 = "path contains invalid UTF-8 characters";

// Only a regular file directly inside the cache folder, filed under its own
// path, may become a record: eviction and replacement delete record files, so
// a planted record must not reach a file elsewhere (through "..", another
// folder, a link, or the cache file itself).
bool is_sound_record(const utils::PathKey& key, const FontCache& record) {
  const std::string& path = record.file_path;
  if (!utils::path_equal(key.text(), path)) return false;
  const std::string normal = utils::normalize_path(path);
  const auto slash = normal.rfind('/');
  if (slash == std::string::npos) return false;
  const std::string name = normal.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  if (!utils::path_equal(normal.substr(0, slash), utils::CACHE_FONTS_DIR->native())) return false;
  if (utils::path_equal(normal, utils::CACHE_FONT_ITEMS_JSON->native())) return false;
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Deletes a cached file; a failure (also a file already gone) is logged.
void delete_cached_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0)
    log_error(kTarget, "[insert_font_cache] Failed to delete file {}: {}", path,
              utils::io_error_text(std::error_code(errno, std::system_category())));
}

// Uploaded files in the cache folder: regular files named as the upload route
// names them.
std::vector<std::string> list_uploaded_files() {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(utils::CACHE_FONTS_DIR.get(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code ignored;
    if (utils::is_uuid_v4(it->path().filename().native()) && it->is_regular_file(ignored) &&
        !it->is_symlink(ignored))
      out.push_back(it->path().native());
  }
  return out;
}

void remove_orphans(const FontsCacheMap& map, const std::vector<std::string>& uploaded) {
  for (const auto& path : uploaded) {
    if (map.contains(utils::PathKey(path))) continue;
    if (::unlink(path.c_str()) == 0) log_info(kTarget, "[initial_fonts_cache] Removed orphan font cache: {}", path);
  }
}

boost::asio::awaitable<void> initial_fonts_cache(std::shared_ptr<utils::RwLock<FontsCacheMap>> map,
                                                 std::optional<utils::WriteGuard<FontsCacheMap>> early,
                                                 std::vector<std::string> uploaded) {
  try {
    auto records = co_await utils::spawn_blocking(load_fonts_cache_file);
    std::optional<utils::WriteGuard<FontsCacheMap>> cache = std::move(early);
    if (!cache) cache.emplace(co_await map->write());
    for (auto& [path, record] : records) (*cache)->insert_or_assign(path, std::move(record));
    co_await utils::spawn_blocking([&] {
      remove_orphans(**cache, uploaded);
      save_fonts_cache(**cache);
    });
  } catch (const std::exception& e) {
    log_error(kTarget, "[initial_fonts_cache] {}", e.what());
  }
}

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

std::optional<std::string> save_fonts_cache(const FontsCacheMap& map) {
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
      return err;
    }
  }
  text += '}';
  if (auto ec = utils::write_file_atomic(utils::CACHE_FONT_ITEMS_JSON.get(), text)) {
    std::string error = utils::io_error_text(ec);
    log_error(kTarget, "[save_fonts_cache] Failed to save cacheFontItem.json to local file: {}", error);
    return error;
  }
  log_info(kTarget, "[save_fonts_cache] cacheFontItem.json saved to local file successfully");
  return std::nullopt;
}

FontsCacheMap load_fonts_cache_file() {
  FontsCacheMap records;
  const auto& file = utils::CACHE_FONT_ITEMS_JSON.get();
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) {
    std::string text;
    if (std::ifstream in(file, std::ios::binary); in) {
      text.assign(std::istreambuf_iterator<char>(in), {});
      if (in.bad()) text.clear();
    }
    if (auto parsed = json::try_parse<FontsCacheMap>(text)) records = std::move(*parsed);
  }
  log_info(kTarget, "[initial_fonts_cache] Number of font caches: {}", records.size());
  std::erase_if(records, [](const auto& entry) { return !is_sound_record(entry.first, entry.second); });
  log_info(kTarget, "[initial_fonts_cache] Updated number of font caches: {}", records.size());
  return records;
}

void start_initial_fonts_cache(const boost::asio::any_io_executor& ex,
                               std::shared_ptr<utils::RwLock<FontsCacheMap>> map) {
  auto uploaded = list_uploaded_files();
  auto early = map->try_write();
  boost::asio::co_spawn(ex, initial_fonts_cache(map, std::move(early), std::move(uploaded)), boost::asio::detached);
}

boost::asio::awaitable<std::optional<std::string>> FontState::insert_font_cache(FontCache record) const {
  auto cache = co_await fonts_cache_map->write();
  // Deleting files and saving block; the lock stays held throughout.
  co_return co_await utils::spawn_blocking(
      [&] { return insert_into_cache(*cache, std::move(record), config.font_cache_count, config.font_cache_size); });
}

std::optional<std::string> insert_into_cache(FontsCacheMap& map, FontCache record, std::uint64_t count_limit,
                                             std::uint64_t size_limit) {
  log_info(kTarget, "[insert_font_cache] Adding cache record to font_cache_map: {}", record.file_path);

  // The new state is built aside: until it is saved, the map and the cached
  // files stay as they are, so a failed save or a crash loses nothing.
  FontsCacheMap next = map;
  std::vector<std::string> dropped;  // evicted, then replaced
  if (next.size() >= count_limit) {
    std::vector<const FontCache*> ranked;
    ranked.reserve(next.size());
    unsigned __int128 total = 0;  // planted sizes must not wrap the sum
    for (const auto& [path, cached] : next) {
      ranked.push_back(&cached);
      total += cached.size;
    }
    // Most used first, newest first among equals; eviction takes from the end.
    if (ranked.size() > 1)
      std::stable_sort(ranked.begin(), ranked.end(), [](const FontCache* a, const FontCache* b) {
        if (a->count != b->count) return a->count > b->count;
        return a->create_time > b->create_time;
      });
    std::size_t n = ranked.size();
    while (n > 0 && (n >= count_limit || total >= size_limit)) {
      const FontCache* last = ranked[n - 1];
      total -= last->size;
      dropped.push_back(last->file_path);
      --n;
    }
    for (const auto& old : dropped) next.erase(utils::PathKey(old));
  }

  auto same_key = std::find_if(next.begin(), next.end(), [&](const auto& e) { return e.second.key == record.key; });
  if (same_key != next.end()) {
    dropped.push_back(same_key->second.file_path);
    next.erase(same_key);
  }

  const std::string path = record.file_path;
  const utils::PathKey key(path);
  next.insert_or_assign(key, std::move(record));
  if (auto error = save_fonts_cache(next)) {
    // The upload is answered as failed, so it must not linger unrecorded; the
    // cache stays exactly as it was.
    if (!map.contains(key)) ::unlink(path.c_str());
    return error;
  }
  map = std::move(next);
  // The saved file no longer names them: only now may their files go. A crash
  // before this leaves them to the start-up sweep of unrecorded uploads.
  for (const auto& old : dropped)
    if (!map.contains(utils::PathKey(old))) delete_cached_file(old);
  return std::nullopt;
}

}  // namespace fontdock::context
