#include "server/controller/font_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>

#include "server/context/font_state.hpp"
#include "server/context/mod.hpp"
#include "server/utils/blocking.hpp"
#include "server/utils/env.hpp"
#include "server/utils/get_font_info.hpp"
#include "server/utils/mime.hpp"
#include "server/utils/path_key.hpp"

namespace fontdock::controller {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a blank, "%XY" a byte; a "%" without two hex digits stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool has_parent_component(std::string_view path) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

std::optional<std::string> real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// A preview image: inside the preview folder by its name and, links
// resolved, still inside it.
bool is_preview_file(const std::string& path) {
  const std::string& dir = utils::PATH_SVG_DIR->native();
  if (!utils::path_starts_with(path, dir) || utils::path_equal(path, dir) || has_parent_component(path))
    return false;
  auto real = real_path(path);
  auto real_dir = real_path(dir);
  return real && real_dir && utils::path_starts_with(*real, *real_dir) && *real != *real_dir;
}

// Opens without waiting (a FIFO would hold a blocking-pool thread for good)
// and serves only a regular file, judged on the opened descriptor so that a
// path swapped after the catalogue check cannot slip through. A catalogue
// file must still be the file its faces were read from: after a link is
// pointed elsewhere or the file replaced, its bytes are not the listed face's
// until the catalogue has read it again.
std::optional<http::FileBody> open_regular_file(const std::string& path, const std::optional<utils::FileStamp>& read) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  auto meta = utils::get_file_metadata(fd);
  auto* m = std::get_if<utils::FileMetadata>(&meta);
  if (!m || m->file_type != "file" || (read && *read != utils::stamp_of(*m))) {
    ::close(fd);
    return std::nullopt;
  }
  return http::FileBody(fd, m->size);
}

}  // namespace

std::optional<std::string> parse_path_query(std::string_view query, std::string& error) {
  std::optional<std::string> path;
  size_t i = 0;
  while (i <= query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string_view::npos) j = query.size();
    std::string_view pair = query.substr(i, j - i);
    i = j + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    if (name != "path") continue;
    if (path) {
      error = "duplicate field `path`";
      return std::nullopt;
    }
    path = std::move(value);
  }
  if (!path) error = "missing field `path`";
  return path;
}

http::awaitable<http::Response> get_file(http::Request& req) {
  std::string error;
  auto query = parse_path_query(req.query, error);
  if (!query)
    co_return http::Response::text(400, "Failed to deserialize query string: " + error, "text/plain; charset=utf-8");
  std::string path = std::move(*query);
  auto& state = *req.context->font_state;

  if (utils::path_starts_with(path, utils::CACHE_FONTS_DIR->native())) co_await state.update_font_cache(path);

  // A path with a zero byte names no file the catalogue could know.
  bool allowed = false;
  std::optional<utils::FileStamp> listed;  // the catalogue file as its faces were read
  if (path.find('\0') == std::string::npos) {
    utils::PathKey key(path);
    {
      // A file no face was read from is no font the page was shown: it may be
      // a link to anything.
      auto map = co_await state.fonts_local_map->read();
      auto it = map->find(key);
      allowed = it != map->end() && !it->second.info.empty();
      if (allowed) listed = utils::stamp_of(it->second);
    }
    if (!allowed) {
      auto cache = co_await state.fonts_cache_map->read();
      allowed = cache->count(key) > 0;
    }
    if (!allowed) allowed = co_await utils::spawn_blocking([&path] { return is_preview_file(path); });
  }
  if (!allowed) co_return http::Response::empty(400);

  std::optional<http::FileBody> file;
  try {
    file = co_await utils::spawn_blocking([&path, &listed] { return open_regular_file(path, listed); });
  } catch (...) {
  }
  if (!file) co_return http::Response::empty(400);

  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  http::Response res{200, {}, std::move(*file)};
  res.headers.set("content-type", utils::mime_from_path(path));
  res.headers.set("x-timestamp", std::to_string(now.count()));
  res.headers.set("x-sent", "true");
  co_return res;
}

}  // namespace fontdock::controller
