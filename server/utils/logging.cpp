/*
 * Turns log calls into single text lines appended to one file. The logging templates reach emit(),
 * which wraps target and text in an spdlog message and hands it to the current AppLogSink; the
 * sink formats it through format_log_line() and writes it to its descriptor. init_tracing() picks
 * a UTC offset from TZ, then install_log_file() opens the file and publishes the sink through two
 * atomics, g_sink and g_installed, which the logging threads read without a lock. Until that has
 * happened, and again after uninstall_log(), messages are discarded.
 */
#include "server/utils/logging.hpp"

#include "server/utils/env.hpp"
#include "server/utils/text.hpp"

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace fontdock {
namespace {

constexpr std::string_view kInitTarget = kCrateTarget;

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(long long z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down; doe then
  // stays within 0 to 146096.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long yy = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yy + (m <= 2));
}

std::string_view level_name(LogLevel l) {
  switch (l) {
    case LogLevel::trace: return "TRACE";
    case LogLevel::debug: return "DEBUG";
    // The four-letter names carry a leading space so that every level is five characters wide and
    // the targets line up.
    case LogLevel::info: return " INFO";
    case LogLevel::warn: return " WARN";
    case LogLevel::error: return "ERROR";
  }
  return "";
}

std::string_view level_colour(LogLevel l) {
  switch (l) {
    case LogLevel::trace: return "\x1b[35m";
    case LogLevel::debug: return "\x1b[34m";
    case LogLevel::info: return "\x1b[32m";
    case LogLevel::warn: return "\x1b[33m";
    case LogLevel::error: return "\x1b[31m";
  }
  return "";
}

LogLevel from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return LogLevel::trace;
    case spdlog::level::debug: return LogLevel::debug;
    case spdlog::level::info: return LogLevel::info;
    case spdlog::level::warn: return LogLevel::warn;
    // Covers err and also critical, which has no counterpart in LogLevel.
    default: return LogLevel::error;
  }
}

// Writes each message as one line with a single write() on an O_APPEND file,
// so lines of different threads never interleave and nothing is buffered. The
// kernel keeps appends whole, so the sink takes no lock of its own: with
// several lines per request, a shared lock made the threads queue on it.
class AppLogSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  // Takes ownership of fd, which the destructor closes.
  AppLogSink(int fd, int offset_minutes, bool colour) : fd_(fd), offset_(offset_minutes), colour_(colour) {}
  ~AppLogSink() override { ::close(fd_); }

 protected:
  // Can run on several threads at once because the base class locks a null mutex. It therefore
  // works on locals and on fields that keep their values after construction; a mutable member
  // added here would need its own protection.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count();
    std::string line = utils::format_log_line(from_spdlog(msg.level),
                                              std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                              std::string_view(msg.payload.data(), msg.payload.size()), ms,
                                              offset_, colour_);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        // A signal arrived before any byte was written, so the same bytes are tried again.
        if (errno == EINTR) continue;
        return;  // a failed write loses the line; the service goes on
      }
      // A write may accept fewer bytes than asked: if 60 of 100 go out, p and left move on to the
      // remaining 40.
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
  int offset_;
  bool colour_;
};

// The sink in use is read without a lock on every line. A replaced sink is
// kept to the end of the process, so a line being written through it at the
// time of the replacement still has it.
std::mutex g_install_mutex;
std::vector<std::shared_ptr<AppLogSink>> g_sinks;  // guarded by g_install_mutex
// Borrowed pointer; g_sinks holds the ownership that keeps it valid.
std::atomic<AppLogSink*> g_sink{nullptr};
std::atomic<bool> g_installed{false};

}  // namespace

namespace logging_detail {

bool enabled(LogLevel level) {
  // The comparison relies on LogLevel being declared in rising severity. The acquire load pairs
  // with the release store at the end of install_log_file(), so a thread that sees true also sees
  // the sink.
  return level >= LogLevel::info && g_installed.load(std::memory_order_acquire);
}

void emit(LogLevel level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  AppLogSink* sink = g_sink.load(std::memory_order_acquire);
  // uninstall_log() can clear the pointer between the check above and the load.
  if (!sink) return;
  // Indexed by the numeric value of LogLevel, so both must keep the same order.
  static constexpr spdlog::level::level_enum levels[] = {spdlog::level::trace, spdlog::level::debug,
                                                         spdlog::level::info, spdlog::level::warn,
                                                         spdlog::level::err};
  // The message holds views of target and text, not copies; both must stay alive until log()
  // returns.
  spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                               levels[static_cast<int>(level)],
                               spdlog::string_view_t(message.data(), message.size()));
  // Goes straight to the sink without passing a logger, so the level filter on this path is
  // enabled(), not set_level().
  sink->log(msg);
}

}  // namespace logging_detail

namespace utils {

std::string format_log_line(LogLevel level, std::string_view target, std::string_view message,
                            long long unix_millis, int offset_minutes, bool colour) {
  long long t = unix_millis + static_cast<long long>(offset_minutes) * 60'000;
  // Rounds down for times before 1970 too, keeping in_day non-negative. With t = -1, days is -1
  // and in_day is 86399999, which prints as 1969-12-31T23:59:59.999.
  long long days = t >= 0 ? t / 86'400'000 : -((-t + 86'399'999) / 86'400'000);
  long long in_day = t - days * 86'400'000;
  int y;
  unsigned mo, d;
  civil_from_days(days, y, mo, d);
  auto hh = static_cast<unsigned>(in_day / 3'600'000);
  auto mi = static_cast<unsigned>(in_day / 60'000 % 60);
  auto ss = static_cast<unsigned>(in_day / 1000 % 60);
  auto ms = static_cast<unsigned>(in_day % 1000);
  std::string ts = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", y, mo, d, hh, mi, ss, ms);

  std::string line;
  // The 48 spare bytes cover the fixed parts: with colour, the escapes, level, separators and line
  // feed come to 43.
  line.reserve(ts.size() + target.size() + message.size() + 48);
  if (colour) {
    line += "\x1b[2m";
    line += ts;
    line += "\x1b[0m ";
    line += level_colour(level);
    line += level_name(level);
    line += "\x1b[0m \x1b[2m";
    line += target;
    line += "\x1b[0m\x1b[2m:\x1b[0m ";
  } else {
    line += ts;
    line += ' ';
    line += level_name(level);
    line += ' ';
    line += target;
    line += ": ";
  }
  line += message;
  line += '\n';
  return line;
}

// Names must match a row exactly, including case. Offsets are constant through the year, so
// Europe/Paris stays at +60 minutes in summer as well.
TimeZoneChoice choose_time_zone(std::optional<std::string_view> tz) {
  struct Row {
    std::string_view name;
    int minutes;
    std::string_view message;
  };
  static constexpr Row rows[] = {
      {"Asia/Tokyo", 9 * 60, "[init_tracing] Using Asia/Tokyo timezone (+09:00) from TZ env"},
      {"Europe/Paris", 60, "[init_tracing] Using Europe timezone (+01:00) from TZ env"},
      {"Europe/Berlin", 60, "[init_tracing] Using Europe timezone (+01:00) from TZ env"},
      {"Europe/London", 0, "[init_tracing] Using Europe/London timezone (+00:00) from TZ env"},
      {"America/New_York", -5 * 60, "[init_tracing] Using America/New_York timezone (-05:00) from TZ env"},
      {"America/Los_Angeles", -8 * 60, "[init_tracing] Using America/Los_Angeles timezone (-08:00) from TZ env"},
      {"Asia/Shanghai", 8 * 60, "[init_tracing] Using Asia/Shanghai timezone (+08:00) from TZ env"},
      {"Asia/Chongqing", 8 * 60, "[init_tracing] Using Asia/Shanghai timezone (+08:00) from TZ env"},
      {"Asia/Harbin", 8 * 60, "[init_tracing] Using Asia/Shanghai timezone (+08:00) from TZ env"},
      {"Asia/Urumqi", 8 * 60, "[init_tracing] Using Asia/Shanghai timezone (+08:00) from TZ env"},
  };
  // Starts at 480 minutes, the value that an unset or unlisted TZ keeps.
  TimeZoneChoice c;
  if (!tz) {
    c.messages.emplace_back("[init_tracing] Using default Asia/Shanghai timezone (+08:00)");
    return c;
  }
  for (const Row& r : rows) {
    if (r.name == *tz) {
      c.offset_minutes = r.minutes;
      c.messages.emplace_back(r.message);
      return c;
    }
  }
  c.messages.push_back(fmt::format("[init_tracing] Unknown TZ env: {}, will use system timezone", *tz));
  c.messages.emplace_back("[init_tracing] Using default Asia/Shanghai timezone (+08:00)");
  return c;
}

std::error_code install_log_file(const std::filesystem::path& file, int offset_minutes, bool colour) {
  std::error_code ec;
  // The error code is not examined here; if the folder is missing, open() below fails and reports
  // it.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  // O_APPEND makes the kernel place each write at the current end of file, which the sink relies
  // on for working without a lock.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  auto sink = std::make_shared<AppLogSink>(fd, offset_minutes, colour);
  // Applies to messages that arrive through the spdlog logger created below.
  sink->set_level(spdlog::level::info);
  {
    std::lock_guard lk(g_install_mutex);
    // Ownership is stored before the raw pointer is published, so g_sink never points to a sink
    // without an owner.
    g_sinks.push_back(sink);
    g_sink.store(sink.get(), std::memory_order_release);
  }
  // The libraries' own spdlog output goes to the same file under its own target.
  auto lib = std::make_shared<spdlog::logger>("spdlog", sink);
  lib->set_level(spdlog::level::info);
  spdlog::set_default_logger(lib);
  // Set last, so that on a first install enabled() turns true only once g_sink is in place.
  g_installed.store(true, std::memory_order_release);
  return {};
}

// Only the atomics change. The sink stays in g_sinks with its descriptor open, so a thread already
// inside emit() can finish its line.
void uninstall_log() {
  g_installed.store(false, std::memory_order_release);
  g_sink.store(nullptr, std::memory_order_release);
}

void init_tracing() {
  const char* tz_env = std::getenv("TZ");
  std::optional<std::string_view> tz;
  // A value that is not valid UTF-8 is treated like an unset TZ. The view points into the
  // environment's own storage, so TZ must not be changed while it is in use.
  if (tz_env && is_valid_utf8(tz_env)) tz = tz_env;
  TimeZoneChoice choice = choose_time_zone(tz);
  // Logging is not installed yet: these lines reach no output.
  for (const auto& m : choice.messages) log_info(kInitTarget, "{}", m);

  const char* no_colour = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset and leaves colour on.
  bool colour = !(no_colour && *no_colour);
  auto file = join_path(ROOT_PATH.get(), "app.log");
  if (auto ec = install_log_file(file, choice.offset_minutes, colour)) {
    std::fprintf(stderr, "Failed to open log file %s: %s\n", file.c_str(), ec.message().c_str());
    std::exit(1);
  }
  log_info(kInitTarget, "[init_tracing] initial tracing");
}

}  // namespace utils
}  // namespace fontdock
