/*
 * Picks a media type from a path's extension by searching a small fixed table, falling back to a
 * generic binary type. The file's content is never looked at, and the returned view refers to a
 * string literal, so it outlives the call.
 */
#include "server/utils/mime.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "server/utils/path_key.hpp"

namespace fontdock::utils {

namespace {

// The first media type the platform lists for each extension.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
    {"css", "text/css"},
    {"eot", "application/vnd.ms-fontobject"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"otf", "application/font-sfnt"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"ttc", "font/collection"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"webp", "image/webp"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"xml", "text/xml"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
}};

}  // namespace

std::string_view mime_from_path(std::string_view path) {
  constexpr std::string_view kDefault = "application/octet-stream";
  std::string normal = normalize_path(path);
  std::string_view name = normal;
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") return kDefault;
  auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension, so ".css" gets the default. Otherwise the
  // last dot decides: "a.tar.gz" is looked up as "gz".
  if (dot == std::string_view::npos || dot == 0) return kDefault;
  std::string ext(name.substr(dot + 1));
  // Folds ASCII letters only, independent of the locale, because the table is in lower case: "TTF"
  // finds "ttf".
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return kDefault;
}

}  // namespace fontdock::utils
