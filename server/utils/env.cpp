/*
 * Answers which edition and platform the process runs as, and where its data lives, from three
 * environment variables. The yes/no functions read their variable again at each call, while the
 * Lazy constants keep their first result, so the environment must be set before a constant is
 * first used. Path constants build on their parent: reading CACHE_FONT_ITEMS_JSON computes
 * CACHE_FONTS_DIR, which in turn computes ROOT_PATH.
 */
#include "server/utils/env.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "server/utils/logging.hpp"
#include "server/utils/text.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace fontdock::utils {
namespace {

// The variable's value, or the fallback when unset or not valid UTF-8.
std::string env_or(std::string_view name, std::string_view fallback) {
  // The name is copied into a string because getenv needs a terminated C string, which a
  // string_view does not promise.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !is_valid_utf8(v)) return std::string(fallback);
  return v;
}

std::filesystem::path compute_root() { return get_root_path(); }
std::filesystem::path compute_fonts_info() { return join_path(ROOT_PATH.get(), "fontsInfo"); }
std::filesystem::path compute_font_info_json() { return join_path(FONTS_INFO_DIR.get(), "fontInfo.json"); }
std::filesystem::path compute_config_json() { return join_path(FONTS_INFO_DIR.get(), "config.json"); }
std::filesystem::path compute_cache_fonts() { return join_path(ROOT_PATH.get(), "cacheFonts"); }
std::filesystem::path compute_cache_items() { return join_path(CACHE_FONTS_DIR.get(), "cacheFontItems2.json"); }
std::filesystem::path compute_path_svg() { return join_path(ROOT_PATH.get(), "pathSvg"); }
bool compute_is_i18n() { return is_i18n_dev() || is_i18n_prod(); }

}  // namespace

// Matching is exact: with OS_TYPE set to "Mac" all three platform tests are false, since the "mac"
// default replaces just an unset or undecodable value.
bool is_windows() { return env_or(kOsTypeVar, "mac") == "windows"; }
bool is_mac() { return env_or(kOsTypeVar, "mac") == "mac"; }
bool is_linux() { return env_or(kOsTypeVar, "mac") == "linux"; }
bool is_i18n_dev() { return env_or(kProgramEnvironmentVar, "prod") == "i18n-dev"; }
bool is_i18n_prod() { return env_or(kProgramEnvironmentVar, "prod") == "i18n-prod"; }

std::filesystem::path get_root_path() {
  const char* v = std::getenv(std::string(kRootPathVar).c_str());
  if (v && is_valid_utf8(v)) return std::filesystem::path(v);
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    std::fprintf(stderr, "Failed to get current directory: %s\n", ec.message().c_str());
    std::exit(1);
  }
  return cwd;
}

void check_directories() {
  struct Folder {
    const Lazy<std::filesystem::path>& path;
    std::string_view what;
  };
  const Folder folders[] = {{FONTS_INFO_DIR, "fonts info"}, {CACHE_FONTS_DIR, "fonts cache"}, {PATH_SVG_DIR, "svg"}};
  for (const Folder& f : folders) {
    struct stat st;
    if (::stat(f.path->c_str(), &st) == 0) continue;
    std::error_code ec;
    // Missing parents are created too. A failure comes back in ec instead of being thrown, so the
    // loop still goes on to the next folder.
    std::filesystem::create_directories(*f.path, ec);
    if (ec) log_error(kCrateTarget, "[check_directories] Failed to create {} directory: {}", f.what, io_error_text(ec));
  }
}

// "/data" and "pathSvg" give "/data/pathSvg"; "/" and "pathSvg" give "/pathSvg". Unlike the path
// operator /, a name that starts with a slash does not replace the base.
std::filesystem::path join_path(const std::filesystem::path& base, std::string_view name) {
  const std::string& b = base.native();
  if (b.empty()) return std::filesystem::path(std::string(name));
  std::string out = b;
  if (out.back() != '/') out += '/';
  out += name;
  return std::filesystem::path(std::move(out));
}

// The constexpr constructor just stores a function pointer, so nothing is computed at start-up and
// the order of these definitions does not matter.
const Lazy<std::filesystem::path> ROOT_PATH{compute_root};
const Lazy<std::filesystem::path> FONTS_INFO_DIR{compute_fonts_info};
const Lazy<std::filesystem::path> FONT_INFO_JSON{compute_font_info_json};
const Lazy<std::filesystem::path> CONFIG_JSON{compute_config_json};
const Lazy<std::filesystem::path> CACHE_FONTS_DIR{compute_cache_fonts};
const Lazy<std::filesystem::path> CACHE_FONT_ITEMS_JSON{compute_cache_items};
const Lazy<std::filesystem::path> PATH_SVG_DIR{compute_path_svg};
const Lazy<bool> IS_I18N{compute_is_i18n};

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  // Reached when the affinity mask cannot be read. hardware_concurrency may return 0 for an
  // unknown count, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace fontdock::utils
