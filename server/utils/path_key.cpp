/*
 * Reduces paths to one spelling by text alone: the file system is not asked, so ".." and symbolic
 * links stay unresolved. The equality and prefix tests normalize their arguments themselves, but
 * path_compare reads its own as given and needs them normalized already.
 */
#include "server/utils/path_key.hpp"

namespace fontdock::utils {

std::string normalize_path(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  bool absolute = !p.empty() && p.front() == '/';
  if (absolute) out += '/';
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    bool leading = i == 0;
    i = j + 1;
    if (part.empty()) continue;
    // Only a leading "." of a relative path is a component of its own.
    if (part == "." && !leading) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

bool path_equal(std::string_view a, std::string_view b) { return normalize_path(a) == normalize_path(b); }

bool path_starts_with(std::string_view path, std::string_view base) {
  std::string p = normalize_path(path);
  std::string b = normalize_path(base);
  if (b.empty()) return true;
  if (p.size() < b.size() || p.compare(0, b.size(), b) != 0) return false;
  // The match must end at a component boundary: after "/a", "/a/b" goes on with "/" but "/ab" with
  // "b". A normalized base ends in "/" only when it is the root.
  return p.size() == b.size() || b.back() == '/' || p[b.size()] == '/';
}

std::strong_ordering path_compare(std::string_view a, std::string_view b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    // The -1 puts "/a/b" before "/a-b", although "-" is the smaller byte; the unsigned cast keeps
    // bytes above 127 from sorting below it.
    int ca = a[i] == '/' ? -1 : static_cast<unsigned char>(a[i]);
    int cb = b[i] == '/' ? -1 : static_cast<unsigned char>(b[i]);
    return ca <=> cb;
  }
  return a.size() <=> b.size();
}

}  // namespace fontdock::utils
