#pragma once
// Environment settings and data paths. The start-up records PROGRAM_ENVIRONMENT,
// OS_TYPE and ROOT_PATH in the process environment before anything else runs;
// every other part learns the edition, the platform and the data root from here.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace fontdock::utils {

inline constexpr std::string_view kProgramEnvironmentVar = "PROGRAM_ENVIRONMENT";
inline constexpr std::string_view kOsTypeVar = "OS_TYPE";
inline constexpr std::string_view kRootPathVar = "ROOT_PATH";

// Read the variable at every call; unset or not valid UTF-8 counts as
// PROGRAM_ENVIRONMENT "prod" and OS_TYPE "mac". Exact, case-sensitive.
bool is_windows();
bool is_mac();
bool is_linux();
bool is_i18n_dev();
bool is_i18n_prod();

// ROOT_PATH from the environment; unset or not valid UTF-8: the working
// directory (the process stops with a message when that cannot be read).
std::filesystem::path get_root_path();

// Creates the data folders fontsInfo, cacheFonts and pathSvg under the data
// root when missing (a file of that name is left alone). Never fails; a folder
// that cannot be created is logged at ERROR.
void check_directories();

// Joins a base with a relative name: the name alone when the base is empty,
// otherwise base + "/" (unless it already ends with one) + name.
std::filesystem::path join_path(const std::filesystem::path& base, std::string_view name);

// CPUs this process may run on (its affinity mask), at least 1: the thread
// pools are sized by it, so a service pinned to fewer CPUs than the machine
// has does not run more busy threads than it has CPUs.
unsigned usable_cpus();

// A value computed on first use, exactly once per process; concurrent first
// users wait for the single computation.
template <class T>
class Lazy {
 public:
  constexpr explicit Lazy(T (*compute)()) : compute_(compute) {}
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  const T& get() const {
    std::call_once(once_, [this] { value_.emplace(compute_()); });
    return *value_;
  }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }
  operator const T&() const { return get(); }

 private:
  T (*compute_)();
  mutable std::once_flag once_;
  mutable std::optional<T> value_;
};

extern const Lazy<std::filesystem::path> ROOT_PATH;
extern const Lazy<std::filesystem::path> FONTS_INFO_DIR;         // ROOT_PATH/fontsInfo
extern const Lazy<std::filesystem::path> FONT_INFO_JSON;         // FONTS_INFO_DIR/fontInfo.json
extern const Lazy<std::filesystem::path> CONFIG_JSON;            // FONTS_INFO_DIR/config.json
extern const Lazy<std::filesystem::path> CACHE_FONTS_DIR;        // ROOT_PATH/cacheFonts
extern const Lazy<std::filesystem::path> CACHE_FONT_ITEMS_JSON;  // CACHE_FONTS_DIR/cacheFontItems2.json
extern const Lazy<std::filesystem::path> PATH_SVG_DIR;           // ROOT_PATH/pathSvg
extern const Lazy<bool> IS_I18N;                                 // is_i18n_dev() || is_i18n_prod()

}  // namespace fontdock::utils
