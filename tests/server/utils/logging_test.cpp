/*
 * Checks log output at three levels: the text of a single line, the choice of a UTC offset from a
 * time zone name, and the file that installed logging writes. The first two are plain function
 * calls with fixed inputs. The file tests install a log or run the whole start-up in a child
 * process, then read the file back and compare it with the clock part cut off.
 */
#include "server/utils/logging.hpp"

#include "server/utils/debug_form.hpp"
#include "server/utils/env.hpp"
#include "tests/server/utils/test_env.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

using namespace fontdock;
using namespace fontdock::testing;
using fontdock::utils::format_log_line;

namespace {
// 2026-03-01T01:05:07.042Z
constexpr long long kMarch1At0105Utc = 1772327107042LL;
// 2026-07-15T12:00:00.999Z
constexpr long long kJuly15Noon = 1784116800999LL;
}  // namespace

// The offset is in minutes and is added to the UTC instant before the date is printed. With -300,
// 01:05 on 1 March becomes 20:05 on 28 February, so the date has to move along with the hour.
// Levels are padded on the left to five characters.
TEST(Logging, LineLayoutAndFixedOffset) {
  struct Case {
    LogLevel level;
    long long millis;
    int offset;
    const char* expected;
  };
  const Case cases[] = {
      {LogLevel::info, kMarch1At0105Utc, 480, "2026-03-01T09:05:07.042  INFO t::m: hello\n"},
      {LogLevel::error, kMarch1At0105Utc, 480, "2026-03-01T09:05:07.042 ERROR t::m: hello\n"},
      {LogLevel::warn, kMarch1At0105Utc, -300, "2026-02-28T20:05:07.042  WARN t::m: hello\n"},
      {LogLevel::info, kJuly15Noon, 0, "2026-07-15T12:00:00.999  INFO t::m: hello\n"},
      {LogLevel::info, kJuly15Noon, 540, "2026-07-15T21:00:00.999  INFO t::m: hello\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_log_line(c.level, "t::m", "hello", c.millis, c.offset, false), c.expected);
}

// The padding lies inside the coloured part, so the expected text is " WARN" with its blank after
// the colour code. Warn is yellow (33), info green (32) and error red (31); time, target and colon
// are dimmed.
TEST(Logging, ColouredLine) {
  EXPECT_EQ(format_log_line(LogLevel::warn, "t", "x", kMarch1At0105Utc, 480, true),
            "\x1b[2m2026-03-01T09:05:07.042\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mt\x1b[0m\x1b[2m:\x1b[0m x\n");
  EXPECT_NE(format_log_line(LogLevel::info, "t", "x", 0, 480, true).find("\x1b[32m INFO\x1b[0m"), std::string::npos);
  EXPECT_NE(format_log_line(LogLevel::error, "t", "x", 0, 480, true).find("\x1b[31mERROR\x1b[0m"), std::string::npos);
}

// Only the name goes in, no date, so each zone has one offset all year and summer time plays no
// part. Matching is case-sensitive: asia/tokyo falls back to 480 and yields two messages, where an
// unset zone yields one.
TEST(Logging, TimeZoneTable) {
  struct Case {
    std::optional<std::string_view> tz;
    int offset;
    std::vector<std::string> messages;
  };
  const std::string dflt = "[init_tracing] Using default Asia/Shanghai timezone (+08:00)";
  const Case cases[] = {
      {std::nullopt, 480, {dflt}},
      {"Asia/Tokyo", 540, {"[init_tracing] Using Asia/Tokyo timezone (+09:00) from TZ env"}},
      {"Europe/Berlin", 60, {"[init_tracing] Using Europe timezone (+01:00) from TZ env"}},
      {"Europe/London", 0, {"[init_tracing] Using Europe/London timezone (+00:00) from TZ env"}},
      {"America/New_York", -300, {"[init_tracing] Using America/New_York timezone (-05:00) from TZ env"}},
      {"America/Los_Angeles", -480, {"[init_tracing] Using America/Los_Angeles timezone (-08:00) from TZ env"}},
      {"Asia/Urumqi", 480, {"[init_tracing] Using Asia/Shanghai timezone (+08:00) from TZ env"}},
      {"asia/tokyo", 480, {"[init_tracing] Unknown TZ env: asia/tokyo, will use system timezone", dflt}},
      {"UTC", 480, {"[init_tracing] Unknown TZ env: UTC, will use system timezone", dflt}},
  };
  for (const auto& c : cases) {
    auto got = utils::choose_time_zone(c.tz);
    EXPECT_EQ(got.offset_minutes, c.offset) << c.tz.value_or("unset");
    EXPECT_EQ(got.messages, c.messages);
  }
}

TEST(Logging, AppendsOnlyInfoAndAbove) {
  TempDir t;
  // Nothing here creates the sub folder, so installing the log has to.
  auto file = t.path() / "sub" / "app.log";
  log_info("x", "before install");  // dropped
  // A false result means success.
  ASSERT_FALSE(utils::install_log_file(file, 480, false));
  log_info("vellox_service_core::a", "one {}", 1);
  log_debug("a", "hidden");
  log_trace("a", "hidden");
  log_warn("a", "two {}", utils::dbg(std::string("q\"")));
  log_error("a", "three");
  // Lines sent straight to spdlog, as a library would do, land in the same file under the target
  // name spdlog.
  spdlog::info("a library's own line");
  spdlog::debug("hidden");
  ASSERT_FALSE(utils::install_log_file(file, 480, false));  // a second start appends
  log_info("a", "four");
  // Once uninstalled, further lines are dropped, as they were before the install; "after" must not
  // show up below.
  utils::uninstall_log();
  log_info("a", "after");
  std::string text = read_file(file);
  std::vector<std::string> lines;
  std::stringstream ss(text);
  // The timestamp takes 23 characters and a blank follows, so cutting 24 leaves the padded level
  // first. A shorter line would make substr throw or lose content.
  for (std::string l; std::getline(ss, l);) lines.push_back(l.substr(24));
  EXPECT_EQ(lines, (std::vector<std::string>{" INFO vellox_service_core::a: one 1", " WARN a: two \"q\\\"\"",
                                             "ERROR a: three", " INFO spdlog: a library's own line",
                                             " INFO a: four"}));
}

TEST(Logging, InitTracingWritesTheFirstLineToAppLogInTheDataRoot) {
  // In this style the child starts the test program anew and runs this test again up to the
  // EXPECT_EXIT statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a fresh process: the data root is fixed once per process.
  SharedTempDir t;
  auto root = t.path() / "root";
  // The environment is changed inside the statement, so only the child sees it.
  EXPECT_EXIT(
      {
        setenv("ROOT_PATH", root.c_str(), 1);
        setenv("NO_COLOR", "1", 1);
        unsetenv("TZ");
        utils::check_directories();
        utils::init_tracing();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  std::string text = read_file(root / "app.log");
  // Comparing all the rest of the file also proves that a single line was written.
  EXPECT_EQ(text.substr(23), "  INFO vellox_service_core: [init_tracing] initial tracing\n");
  for (const char* d : {"fontsInfo", "cacheFonts", "pathSvg"}) EXPECT_TRUE(std::filesystem::is_directory(root / d)) << d;
}

TEST(Logging, InitTracingStopsWhenAppLogCannotBeOpened) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SharedTempDir t;
  // A directory cannot be opened for writing, whatever the user's permissions, so the failure is
  // certain.
  std::filesystem::create_directories(t.path() / "root" / "app.log");  // a folder in the way
  // Exit code 0 would mean that init_tracing came back. The expected code is 1, with the file name
  // on standard error.
  EXPECT_EXIT(
      {
        setenv("ROOT_PATH", (t.path() / "root").c_str(), 1);
        utils::init_tracing();
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), "app.log");
}
