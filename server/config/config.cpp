#include "server/config/config.hpp"

#include "server/utils/atomic_file.hpp"
#include "server/utils/env.hpp"
#include "server/utils/json_reader.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/text.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include <sys/stat.h>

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
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    log_info(kTarget, "[init_config] config file not exists: {}", path.native());
    Config config = parse_config(kDefaultConfig);
    write_config_file(config, path);
    return config;
  }
  log_info(kTarget, "[init_config] config file exists: {}", path.native());
  std::ifstream in(path, std::ios::binary);
  if (!in) throw io_error(std::error_code(errno, std::generic_category()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw io_error(std::error_code(errno, std::generic_category()));
  return parse_config(bytes);
}

Config init_config() { return init_config_at(utils::CONFIG_JSON.get()); }

Config init_global_config() {
  Config config;
  try {
    config = init_config();
  } catch (const std::exception&) {
    // Silently the defaults; the file stays as it is.
    config = Config{};
  }
  log_info(kCrateTarget, "[init_global_config] get global config");
  return config;
}

}  // namespace fontdock::config
