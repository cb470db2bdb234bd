#include "server/config/config.hpp"

#include "server/utils/atomic_file.hpp"
#include "server/utils/env.hpp"
#include "server/utils/json_reader.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/text.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <optional>
#include <stdexcept>

template <>
struct fontdock::json::Record<fontdock::config::CustomPath> {
  static constexpr std::string_view name = "CustomPath";
  static constexpr auto fields = std::make_tuple(json::field("path", &config::CustomPath::path),
                                                 json::field("tag", &config::CustomPath::tag));
};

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

constexpr std::string_view kDefaultConfig = R"(
{
    "cache_version": "1",
    "custom_paths": [],
    "font_cache_count": 20,
    "font_cache_size": 1073741824,
    "upload_limit_size": 104857600
}
)";

std::runtime_error io_error(const std::error_code& ec) { return std::runtime_error(utils::io_error_text(ec)); }

}  // namespace

Config parse_config(std::string_view text) { return json::parse<Config>(text); }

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
      out += i + 1 < c.custom_paths.size() ? "\n    },\n" : "\n    }\n";
    }
    out += "  ]";
  }
  out += fmt::format(",\n  \"font_cache_count\": {},\n  \"font_cache_size\": {},\n  \"upload_limit_size\": {}\n}}",
                     c.font_cache_count, c.font_cache_size, c.upload_limit_size);
  return out;
}

void write_config_file(const Config& config, const std::filesystem::path& path) {
  if (auto ec = utils::write_file_atomic(path, config_to_json(config))) throw io_error(ec);
}

Config init_config_at(const std::filesystem::path& path) {
  // Only nothing at all is a missing file: a link to a volume that is not
  // mounted is a file that cannot be read, and nothing is written through it.
  const auto found = utils::look_at_file(path.native());
  if (found.absent) {
    log_info(kTarget, "[init_config] config file not exists: {}", path.native());
    Config config = parse_config(kDefaultConfig);
    write_config_file(config, path);
    return config;
  }
  log_info(kTarget, "[init_config] config file exists: {}", path.native());
  if (!found.problem.empty()) throw std::runtime_error(found.problem);
  std::string bytes;
  if (auto ec = utils::read_whole_file(path.native(), bytes)) throw io_error(ec);
  return parse_config(bytes);
}

Config init_config() { return init_config_at(utils::CONFIG_JSON.get()); }

namespace {

bool g_left_in_place = false;

// The catalogue's version mark of a file that does not read as a whole: it
// tells whether fontInfo.json is current, so that a stray comma does not cost
// a reading of every font. Taken only where a lenient reading finds it.
std::optional<std::string> version_mark(const std::string& bytes) {
  boost::json::parse_options lenient;
  lenient.allow_comments = true;
  lenient.allow_trailing_commas = true;
  boost::system::error_code ec;
  const auto value = boost::json::parse(bytes, ec, {}, lenient);
  if (ec || !value.is_object()) return std::nullopt;
  const auto* mark = value.as_object().if_contains("cache_version");
  if (!mark || !mark->is_string()) return std::nullopt;
  return std::string(mark->as_string());
}

// The user's file is never written over: it goes beside, and the defaults
// take its place. One that cannot be moved stays, and is not written.
Config keep_unreadable(const std::string& path, const std::string& why) {
  Config config;
  std::string bytes;
  if (!utils::read_whole_file(path, bytes))
    if (auto mark = version_mark(bytes)) config.cache_version = std::move(*mark);
  const auto kept = utils::keep_beside(path);
  if (kept.path.empty()) {
    g_left_in_place = true;
    log_error(kTarget, "[init_config] Failed to read {}: {}; left as it is ({}) and not written while this run "
              "lasts; the default values are used", path, why, kept.failure);
    return config;
  }
  log_error(kTarget, "[init_config] Failed to read {}: {}; kept it as {}; the default values are used", path, why,
            kept.path);
  try {
    write_config_file(config, path);
  } catch (const std::exception&) {
    // As for a missing file that cannot be created: the next start tries again.
  }
  return config;
}

}  // namespace

bool config_left_in_place() { return g_left_in_place; }

Config init_global_config() {
  Config config;
  const auto& path = utils::CONFIG_JSON.get();
  try {
    config = init_config_at(path);
  } catch (const std::exception& e) {
    // A missing file that cannot be created gives the defaults silently.
    config = utils::look_at_file(path.native()).absent ? Config{} : keep_unreadable(path.native(), e.what());
  }
  log_info(kCrateTarget, "[init_global_config] get global config");
  return config;
}

}  // namespace fontdock::config
