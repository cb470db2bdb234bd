/*
 * Finds out a version from a config file, chooses by it where the local data file lies, and turns
 * that file into a record. Both files go through one reader, which refuses text that is not valid
 * UTF-8 before the JSON parser sees it. A version that cannot be had becomes a default, while a
 * failed data read gives its error text. Versions are parsed strictly, and their order leaves
 * build identifiers out.
 */
#include "server/utils/ziyou_data.hpp"

#include <cstring>

#include "server/utils/atomic_file.hpp"
#include "server/utils/env.hpp"
#include "server/utils/get_font_dirs.hpp"
#include "server/utils/home_dir.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/text.hpp"

namespace fontdock::utils {

namespace {

constexpr std::string_view kTarget = "vellox_service_core::server::utils::get_font_dirs";

bool is_digits(std::string_view s) {
  // Empty text is no number, which makes SemVer::parse() refuse "1..2", whose middle part is
  // empty.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Nineteen digits stay below 2^64, so the sum below cannot overflow; longer text is refused,
  // even where it would fit. "0" passes, "07" does not.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Dot-separated non-empty identifiers; numeric ones without leading zeros
// when `numeric_rule`.
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches "a..b", ".a" and also "a.": after a final dot `start` equals s.size(), where
    // substr() gives an empty view.
    if (id.empty()) return false;
    for (char c : id)
      if (!is_identifier_char(c)) return false;
    // Only all-digit identifiers fall under this: "01" is refused, "0" and "01a" pass.
    if (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// `error` may be null, and is written only on failure.
std::optional<std::string> read_utf8_file(const std::string& path, std::string* error) {
  std::string text;
  if (auto ec = read_whole_file(path, text)) {
    if (error) *error = io_error_text(ec);
    return std::nullopt;
  }
  if (!is_valid_utf8(text)) {
    if (error) *error = "stream did not contain valid UTF-8";
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // The build part is cut off before the dash is looked for, since it may hold dashes itself: in
  // "1.0.0+a-b" the dash starts no pre-release.
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::size_t d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  std::size_t d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto major = parse_number(text.substr(0, d1));
  auto minor = parse_number(text.substr(d1 + 1, d2 - d1 - 1));
  auto patch = parse_number(text.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // True ranks above false, so a version without a pre-release is the greater: 4.1.0-beta < 4.1.0.
  // Two without one are equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  // Identifier by identifier: numbers below words, numbers by value.
  std::string_view x = a.pre, y = b.pre;
  while (true) {
    if (x.empty() || y.empty()) return !x.empty() <=> !y.empty();
    std::size_t dx = x.find('.'), dy = y.find('.');
    std::string_view ix = x.substr(0, dx), iy = y.substr(0, dy);
    bool nx = is_digits(ix), ny = is_digits(iy);
    std::strong_ordering c = std::strong_ordering::equal;
    // Without leading zeros, which parse() refuses, the longer number is the greater: "9" < "10"
    // by length alone. Nothing is converted, so numbers of any length compare without overflow.
    if (nx && ny)
      c = ix.size() != iy.size() ? ix.size() <=> iy.size() : ix <=> iy;
    else if (nx != ny)
      c = nx ? std::strong_ordering::less : std::strong_ordering::greater;
    else
      c = ix <=> iy;
    if (c != 0) return c;
    x = dx == std::string_view::npos ? std::string_view() : x.substr(dx + 1);
    y = dy == std::string_view::npos ? std::string_view() : y.substr(dy + 1);
    // All identifiers so far were equal, so the list that ends first is the lower: "alpha" <
    // "alpha.1".
    if (dx == std::string_view::npos && dy == std::string_view::npos) return std::strong_ordering::equal;
    if (dx == std::string_view::npos) return std::strong_ordering::less;
    if (dy == std::string_view::npos) return std::strong_ordering::greater;
  }
}

// The reason for a failed read is dropped. The version is logged before it is parsed, so one that
// does not parse leaves both log lines and gives the default.
SemVer get_version_from_config() {
  if (auto dir = get_ziyou_data_dir()) {
    if (auto text = read_utf8_file(join_path(*dir, "config.json").string(), nullptr)) {
      if (auto config = json::try_parse<ZiyouConfig>(*text)) {
        log_info(kTarget, "[get_version_from_config] Got Ziyou version from config.json: {}", config->version);
        if (auto v = SemVer::parse(config->version)) return *v;
      }
    }
  }
  log_info(kTarget, "[get_version_from_config] Failed to get version from config, defaulting to 4.0.7");
  return SemVer{4, 0, 7, {}, {}};
}

std::optional<std::string> get_ziyou_local_data_path() {
  // The config is read anew on each call. A pre-release such as 4.1.0-beta ranks below 4.1.0 and
  // so takes the home folder.
  if (get_version_from_config() >= SemVer{4, 1, 0, {}, {}}) {
    auto dir = get_ziyou_data_dir();
    if (!dir) return std::nullopt;
    return join_path(*dir, "localData.json").string();
  }
  auto home = get_home_dir();
  if (!home) return std::nullopt;
  return join_path(*home, "localData.json").string();
}

std::variant<ZiyouLocalData, std::string> read_ziyou_local_data(const std::string& path) {
  std::string error;
  // An empty path gets the text of a missing file without a try at opening it.
  if (path.empty()) return std::string("No such file or directory (os error 2)");
  auto text = read_utf8_file(path, &error);
  if (!text) return error;
  if (auto data = json::try_parse<ZiyouLocalData>(*text, &error)) return std::move(*data);
  return error;
}

// Works without the locale. Bytes of multi-byte UTF-8 characters are 0x80 or above, so they pass
// unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace fontdock::utils
