#pragma once
// The service's configuration, kept in fontsInfo/config.json under the data root.
#include <cstdint>
#include <filesystem>
#include <limits>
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

// A cache limit that could not be read: nothing is evicted for it.
inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Loads CONFIG_JSON, creating it from the defaults when absent; never fails.
// A file that is there but does not read strictly stays as it is and is not
// written while the process lasts: the values that a lenient reading finds
// in it are used (see read_config_leniently), each key on its own, and one
// ERROR line names the file, the reason and the values used.
Config init_global_config();

// What a lenient reading of config.json found: comments, trailing commas, a
// byte-order mark and UTF-16 are taken, and each key is read on its own (so
// are the entries of custom_paths), so that one slip costs only what it
// touches. A key given twice is not read. Keys not read keep their defaults,
// except the two cache limits, which are kNoLimit: the defaults could evict
// uploads that the user's own limits keep.
struct LenientConfig {
  Config config;
  std::vector<std::string> used;      // "font_cache_count 40"
  std::vector<std::string> not_read;  // "font_cache_size (no upload is evicted for their size)"
};
LenientConfig read_config_leniently(std::string_view bytes);
// The same for a file of which nothing could be read.
LenientConfig nothing_read();

// Loads CONFIG_JSON (init_config_at for any path); throws on a file or JSON
// error (what() is the error text). Only a path with nothing at all there is
// missing and created.
Config init_config();
Config init_config_at(const std::filesystem::path& path);

// Writes the record in the file layout: two-space indentation, keys in
// declared order, no newline at the end. The text replaces the file as a whole
// (temporary file in the same folder, then renamed), so a crash never leaves a
// torn file; the folder must exist. A file that the start left unread is not
// written over. Throws std::runtime_error with the error text.
void write_config_file(const Config& config, const std::filesystem::path& path);

// The file layout of write_config_file.
std::string config_to_json(const Config& config);

// Reads a Config strictly (object or array form); throws json::Error.
Config parse_config(std::string_view text);

}  // namespace fontdock::config
