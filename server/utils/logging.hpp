#pragma once
// The service's log: one line per message in ROOT_PATH/app.log, each with the
// time at a fixed UTC offset, the level, the target (module path of the code
// that logs) and the text. Messages before init_tracing() are dropped; DEBUG
// and TRACE are never written.
//
//   log_info(kTarget, "[init_config] config file exists: {}", path);
//   log_info(kTarget, "[get_user_font_dirs] Detected user font directories: {}", utils::dbg(dirs));
#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fontdock {

enum class LogLevel { trace, debug, info, warn, error };

// Target of the code at the top of the service library; modules below it
// append "::" and their path ("vellox_service_core::server::config").
inline constexpr std::string_view kCrateTarget = "vellox_service_core";

namespace logging_detail {
bool enabled(LogLevel level);
void emit(LogLevel level, std::string_view target, std::string_view message);
}  // namespace logging_detail

template <class... A>
void log_at(LogLevel level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (!logging_detail::enabled(level)) return;
  logging_detail::emit(level, target, fmt::vformat(f, fmt::make_format_args(args...)));
}
template <class... A>
void log_info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log_at(LogLevel::info, target, f, std::forward<A>(args)...);
}
template <class... A>
void log_warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log_at(LogLevel::warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void log_error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log_at(LogLevel::error, target, f, std::forward<A>(args)...);
}
template <class... A>
void log_debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log_at(LogLevel::debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void log_trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log_at(LogLevel::trace, target, f, std::forward<A>(args)...);
}

}  // namespace fontdock

namespace fontdock::utils {

// The fixed offset chosen from TZ and the INFO lines that announce it.
struct TimeZoneChoice {
  int offset_minutes = 8 * 60;
  std::vector<std::string> messages;
};
// tz: the value of TZ, or nullopt when unset or not valid UTF-8.
TimeZoneChoice choose_time_zone(std::optional<std::string_view> tz);

// Picks the offset from TZ, installs ROOT_PATH/app.log as the process-wide log
// output (colour unless NO_COLOR is non-empty), routes the libraries' own
// logging into it and writes "[init_tracing] initial tracing". When app.log
// cannot be opened the process stops with a message on standard error.
void init_tracing();

// Installs (or replaces) the log output: appends to file, creating it and its
// folders. Returns the error when the file cannot be opened.
std::error_code install_log_file(const std::filesystem::path& file, int offset_minutes, bool colour);

// Drops the log output: later messages are discarded again.
void uninstall_log();

// One formatted line (with its line feed) as the log file receives it.
std::string format_log_line(LogLevel level, std::string_view target, std::string_view message,
                            long long unix_millis, int offset_minutes, bool colour);

}  // namespace fontdock::utils
