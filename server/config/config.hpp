#pragma once
// The service's configuration, kept in fontsInfo/config.json under the data root.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fontdock::config {

// One configured extra font folder.
struct CustomPath {
  std::string path;
  std::string tag;
  friend bool operator==(const CustomPath&, const CustomPath&) = default;
};

// Defaults are the built-in values, used whenever loading fails.
struct Config {
  std::string cache_version = "1";
  std::vector<CustomPath> custom_paths;
  std::uint64_t font_cache_count = 20;
  std::uint64_t font_cache_size = 1073741824;    // 1 GiB
  std::uint64_t upload_limit_size = 104857600;  // 100 MiB
  friend bool operator==(const Config&, const Config&) = default;
};

// Loads CONFIG_JSON, creating it from the defaults when absent; any failure
// gives the default values. A file that is there but cannot be read is never
// written over: it is moved beside as config.json.damaged-<UTC time>, with one
// ERROR line naming both, before anything writes config.json, and the
// defaults are written in its place (keeping its catalogue version mark where
// it still reads). One that cannot be moved (a link that leads nowhere, a
// folder) stays as it is and config.json is not written while the process
// lasts. Never fails.
Config init_global_config();

// Whether the start left an unreadable config.json in place: then nothing may
// write it.
bool config_left_in_place();

// Loads CONFIG_JSON (init_config_at for any path); throws on a file or JSON
// error (what() is the error text). Only a path with nothing at all there is
// missing and created.
Config init_config();
Config init_config_at(const std::filesystem::path& path);

// Writes the record in the file layout: two-space indentation, keys in
// declared order, no newline at the end. The text replaces the file as a whole
// (temporary file in the same folder, then renamed), so a crash never leaves a
// torn file; the folder must exist. Throws std::runtime_error with the
// system's error text.
void write_config_file(const Config& config, const std::filesystem::path& path);

// The file layout of write_config_file.
std::string config_to_json(const Config& config);

// Reads a Config strictly (object or array form); throws json::Error.
Config parse_config(std::string_view text);

}  // namespace fontdock::config
