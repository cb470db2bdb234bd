/*
 * Loads and stores the configuration as JSON, with a strict and a forgiving way of reading it.
 * init_config_at creates an absent file and throws on one it cannot read or parse.
 * init_global_config tries the same strict parse, but when that fails it saves what it can: the
 * text is decoded, split into its top-level pieces, and each known key is read alone. The outcome
 * of every key is kept next to the resulting config, so that the report can say what is in force.
 */
#include "server/config/config.hpp"

#include "server/utils/charset.hpp"
#include "server/utils/debug_form.hpp"
#include "server/utils/env.hpp"
#include "server/utils/json_reader.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/user_file.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <map>
#include <optional>
#include <stdexcept>

template <>
struct fontdock::json::Record<fontdock::config::CustomPath> {
  static constexpr std::string_view name = "CustomPath";
  static constexpr auto fields = std::make_tuple(json::field("path", &config::CustomPath::path),
                                                 json::field("tag", &config::CustomPath::tag));
};

// The fields stand in the same order as kKeys. A new setting has to be added here, in kKeys, in
// config_to_json, in not_read_text and in read_config_leniently.
template <>
struct fontdock::json::Record<fontdock::config::Config> {
  static constexpr std::string_view name = "Config";
  static constexpr auto fields = std::make_tuple(json::field("cache_version", &config::Config::cache_version),
                                                 json::field("custom_paths", &config::Config::custom_paths),
                                                 json::field("font_cache_count", &config::Config::font_cache_count),
                                                 json::field("font_cache_size", &config::Config::font_cache_size),
                                                 json::field("upload_limit_size", &config::Config::upload_limit_size));
};

namespace fontdock::config {
namespace {

constexpr std::string_view kTarget = "vellox_service_core::server::config";

// Used by init_config_at alone; init_global_config writes a default-constructed Config instead, so
// a changed default has to be changed in both. The sizes are bytes: 1073741824 is 1 GiB and
// 104857600 is 100 MiB.
constexpr std::string_view kDefaultConfig = R"(
{
    "cache_version": "1",
    "custom_paths": [],
    "font_cache_count": 20,
    "font_cache_size": 1073741824,
    "upload_limit_size": 104857600
}
)";

}  // namespace

Config parse_config(std::string_view text) { return json::parse<Config>(text); }

// Builds the text by hand to fix its layout: two-space indents, keys in the order of the Record,
// an empty list as [] on one line. Strings go through append_json_string for their quoting.
std::string config_to_json(const Config& c) {
  std::string out = "{\n  \"cache_version\": ";
  json::append_json_string(out, c.cache_version);
  out += ",\n  \"custom_paths\": ";
  if (c.custom_paths.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < c.custom_paths.size(); ++i) {
      out += "    {\n      \"path\": ";
      json::append_json_string(out, c.custom_paths[i].path);
      out += ",\n      \"tag\": ";
      json::append_json_string(out, c.custom_paths[i].tag);
      // JSON allows no comma after the last entry, so only the earlier ones get one.
      out += i + 1 < c.custom_paths.size() ? "\n    },\n" : "\n    }\n";
    }
    out += "  ]";
  }
  out += fmt::format(",\n  \"font_cache_count\": {},\n  \"font_cache_size\": {},\n  \"upload_limit_size\": {}\n}}",
                     c.font_cache_count, c.font_cache_size, c.upload_limit_size);
  return out;
}

// A failed write comes out as an exception: init_config_at lets it pass to its caller, while
// init_global_config swallows it.
void write_config_file(const Config& config, const std::filesystem::path& path) {
  if (auto error = utils::write_user_file(path.native(), config_to_json(config))) throw std::runtime_error(*error);
}

Config init_config_at(const std::filesystem::path& path) {
  // Only nothing at all is a missing file: a link to a volume that is not
  // mounted is a file that cannot be read, and nothing is written through it.
  auto found = utils::read_user_file(path.native());
  if (found.absent) {
    log_info(kTarget, "[init_config] config file not exists: {}", path.native());
    Config config = parse_config(kDefaultConfig);
    write_config_file(config, path);
    return config;
  }
  log_info(kTarget, "[init_config] config file exists: {}", path.native());
  if (!found.problem.empty()) throw std::runtime_error(found.problem);
  return parse_config(found.bytes);
}

Config init_config() { return init_config_at(utils::CONFIG_JSON.get()); }

namespace {

// The order matters twice: read_config_leniently picks keys by index, and it gives the elements of
// a top-level array to the keys by position.
constexpr std::array<std::string_view, 5> kKeys = {"cache_version", "custom_paths", "font_cache_count",
                                                  "font_cache_size", "upload_limit_size"};

// What a key not read leaves in force.
std::string not_read_text(std::string_view key) {
  // The defaults shown come from a fresh Config, so the message follows its initial values. Any
  // key not named below falls through to the upload_limit_size text, so a new key needs its own
  // branch.
  const Config defaults;
  if (key == "cache_version") return fmt::format("cache_version (default {})", utils::dbg(defaults.cache_version));
  if (key == "custom_paths") return "custom_paths (default [])";
  if (key == "font_cache_count") return "font_cache_count (no upload is evicted for their number)";
  if (key == "font_cache_size") return "font_cache_size (no upload is evicted for their size)";
  return fmt::format("upload_limit_size (default {})", defaults.upload_limit_size);
}

// The members of an object (or the elements of an array) at the top of a
// JSON text, each as a text of its own, split at the commas between them:
// strings and comments are stepped over, so nothing inside them splits. Of a
// text cut short, the pieces up to the cut.
struct TopLevel {
  bool object = false;
  // Views into the text that was split, which must outlive them. Blanks and comments around a
  // member stay in its piece.
  std::vector<std::string_view> pieces;
};

std::size_t skip_comment(std::string_view text, std::size_t i) {
  if (text.compare(i, 2, "//") == 0) {
    const auto end = text.find('\n', i);
    return end == std::string_view::npos ? text.size() : end;
  }
  if (text.compare(i, 2, "/*") == 0) {
    const auto end = text.find("*/", i + 2);
    return end == std::string_view::npos ? text.size() : end + 1;
  }
  return i;
}

// Splits {"a":[1,2],"b":3} into "a":[1,2] and "b":3: the bracket raises depth to 1, so the comma
// between 1 and 2 does not split. Gives nullopt when the first thing after blanks and comments is
// neither an object nor an array.
std::optional<TopLevel> split_top_level(std::string_view text) {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    const std::size_t after = skip_comment(text, i);
    if (after == i) break;
    i = after;
  }
  if (i == text.size() || (text[i] != '{' && text[i] != '[')) return std::nullopt;
  TopLevel out;
  out.object = text[i] == '{';
  std::size_t start = ++i;
  int depth = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // A backslash takes the next character with it, so the escaped quote in "a\",b" does not end
      // the string and the comma after it does not split.
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '/') {
      i = skip_comment(text, i);
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && depth-- == 0) {
      // Depth is tested before it is lowered, so only the bracket that closes the top level gets
      // here; one that closes a nested value just brings depth down. Text after this bracket is
      // ignored.
      out.pieces.push_back(text.substr(start, i - start));
      return out;
    } else if (c == ',' && depth == 0) {
      out.pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.pieces.push_back(text.substr(std::min(start, text.size())));
  return out;
}

// Syntax errors and nesting deeper than 128 come back as nullopt, not as an exception, so one bad
// piece costs only itself.
std::optional<boost::json::value> parse_leniently(const std::string& text) {
  boost::json::parse_options lenient;
  lenient.allow_comments = true;
  lenient.allow_trailing_commas = true;
  lenient.max_depth = 128;
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec, {}, lenient);
  if (ec) return std::nullopt;
  return value;
}

// One value read strictly as a T, as the whole file would have been.
template <class T>
std::optional<T> read_value(const boost::json::value& value) {
  // Going back through text drops the comments and trailing commas that the lenient parse let in,
  // so the strict reader judges only the value and its type.
  return json::try_parse<T>(boost::json::serialize(value));
}

// A plain function, since the overloaded std::to_string cannot be passed to a parameter whose type
// is deduced.
std::string number_text(std::uint64_t n) { return std::to_string(n); }

}  // namespace

// The cache limits are lifted, not left at their defaults, so that an unreadable file does not
// lead to uploads being evicted. The other fields keep Config's initial values.
LenientConfig nothing_read() {
  LenientConfig out;
  out.config.font_cache_count = kNoLimit;
  out.config.font_cache_size = kNoLimit;
  for (auto key : kKeys) out.not_read.push_back(not_read_text(key));
  return out;
}

LenientConfig read_config_leniently(std::string_view bytes) {
  const auto form = utils::text_form(bytes);
  const auto text = utils::decode_text(form, bytes.substr(utils::byte_order_mark(form).size()));
  std::optional<TopLevel> top;
  if (text) top = split_top_level(*text);
  if (!top) return nothing_read();

  // Every value given for each key, in the order of the file.
  std::map<std::string_view, std::vector<boost::json::value>> given;
  for (std::size_t i = 0; i < top->pieces.size(); ++i) {
    const auto piece = top->pieces[i];
    if (top->object) {
      // The braces make the piece a document of its own. An empty piece, as after a trailing
      // comma, becomes {} and adds nothing.
      auto member = parse_leniently("{" + std::string(piece) + "}");
      if (!member) continue;
      // Values are filed under the view from kKeys, which lives as long as the program; key
      // belongs to member and is gone after this round.
      for (auto& [key, value] : member->as_object())
        for (auto known : kKeys)
          if (key == known) given[known].push_back(value);
    } else if (i < kKeys.size()) {
      // For ["1",[],20] the first three keys get a value and the last two count as not read. A
      // broken element still uses up its position, so those after it keep their keys. The size
      // check drops empty pieces.
      auto element = parse_leniently("[" + std::string(piece) + "]");
      if (element && element->as_array().size() == 1) given[kKeys[i]].push_back(element->as_array()[0]);
    }
  }

  LenientConfig out;
  Config& c = out.config;
  // A key given twice counts as not read, since nothing tells which value was meant:
  // font_cache_count with both 5 and 9 yields null here.
  const auto one = [&](std::string_view key) -> const boost::json::value* {
    auto it = given.find(key);
    return it != given.end() && it->second.size() == 1 ? &it->second.front() : nullptr;
  };
  // Changes the field only on success. On failure it notes the key and returns false, so that the
  // caller can put in another fallback.
  const auto read = [&](std::string_view key, auto& field, auto shown) {
    using T = std::decay_t<decltype(field)>;
    const auto* value = one(key);
    std::optional<T> got;
    if (value) got = read_value<T>(*value);
    if (!got) {
      out.not_read.push_back(not_read_text(key));
      return false;
    }
    field = std::move(*got);
    out.used.push_back(fmt::format("{} {}", key, shown(field)));
    return true;
  };
  read(kKeys[0], c.cache_version, [](const std::string& v) { return fmt::format("{}", utils::dbg(v)); });
  // Each entry on its own: one without its tag does not take the others with it.
  if (const auto* paths = one(kKeys[1]); paths && paths->is_array()) {
    std::vector<std::string> shown;
    for (const auto& entry : paths->as_array())
      if (auto custom = read_value<CustomPath>(entry)) {
        // The path is copied for the report before the next line moves the entry away.
        shown.push_back(custom->path);
        c.custom_paths.push_back(std::move(*custom));
      }
    // The key counts as used even if some entries fail: of two entries, one without its tag, the
    // text ends in "(1 of 2 entries)".
    std::string text = fmt::format("custom_paths {}", utils::dbg(shown));
    if (shown.size() < paths->as_array().size())
      text += fmt::format(" ({} of {} entries)", shown.size(), paths->as_array().size());
    out.used.push_back(std::move(text));
  } else {
    out.not_read.push_back(not_read_text(kKeys[1]));
  }
  // A failed read would leave Config's initial limit in force; lifting it keeps to what
  // not_read_text reports for both cache keys.
  if (!read(kKeys[2], c.font_cache_count, number_text)) c.font_cache_count = kNoLimit;
  if (!read(kKeys[3], c.font_cache_size, number_text)) c.font_cache_size = kNoLimit;
  read(kKeys[4], c.upload_limit_size, number_text);
  return out;
}

namespace {

// Why a file that reads as a whole is no config.json: its form first, which
// the strict reading would only call a syntax error.
std::string strict_failure(std::string_view bytes, const std::string& error) {
  const auto form = utils::text_form(bytes);
  // Tested before the byte-order mark, so UTF-16 text that has one is reported by its encoding.
  if (form.encoding != utils::TextForm::Encoding::utf8) return "it is UTF-16 text, not UTF-8";
  if (form.bom) return "it begins with a byte-order mark";
  return error;
}

// Each key ends up in used or in not_read, so an empty used means that every key is listed as not
// read.
std::string goes_on(const LenientConfig& found) {
  if (found.used.empty()) return fmt::format("nothing read from it: {}", fmt::join(found.not_read, ", "));
  std::string text = fmt::format("used from it: {}", fmt::join(found.used, ", "));
  if (!found.not_read.empty()) text += fmt::format("; not read from it: {}", fmt::join(found.not_read, ", "));
  return text;
}

}  // namespace

// Where init_config_at throws on a bad file, this reports it and goes on with the keys that could
// be read.
Config init_global_config() {
  const std::string path = utils::CONFIG_JSON->native();
  auto found = utils::read_user_file(path);
  Config config;
  if (found.absent) {
    log_info(kTarget, "[init_config] config file not exists: {}", path);
    try {
      write_config_file(config, path);
    } catch (const std::exception&) {
      // A missing file that cannot be created gives the defaults silently.
    }
  } else {
    log_info(kTarget, "[init_config] config file exists: {}", path);
    // Empty means no fault so far. A problem in reading the file skips the strict parse and later
    // the lenient one too, and nothing_read supplies the config.
    std::string why = found.problem;
    if (why.empty()) {
      try {
        config = parse_config(found.bytes);
      } catch (const std::exception& e) {
        why = strict_failure(found.bytes, e.what());
      }
    }
    if (!why.empty()) {
      // The user's file, as written: never replaced by what was made of it.
      auto lenient = found.problem.empty() ? read_config_leniently(found.bytes) : nothing_read();
      utils::keep_unread(kTarget, "init_config", path, why, utils::Unread::stays,
                         {.moved = {}, .stays = goes_on(lenient)});
      config = std::move(lenient.config);
    }
  }
  log_info(kCrateTarget, "[init_global_config] get global config");
  return config;
}

}  // namespace fontdock::config
