/*
 * Finds the home folder by trying two sources in turn, each reporting failure as nullopt so that
 * the next one runs. The working directory costs only a path lookup and a prefix check, so it goes
 * first; the fallback starts a shell pipeline, reads its output to the end and reaps it. Names
 * stay in Mac form throughout, and get_home_dir maps the result to a real path as its last step.
 */
#include "server/utils/home_dir.hpp"

#include "server/utils/debug_form.hpp"
#include "server/utils/env.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/mac_root.hpp"
#include "server/utils/text.hpp"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fontdock::utils {
namespace {

constexpr std::string_view kTarget = "vellox_service_core::server::utils::home_dir";

// In a line such as "Name : alice" awk counts "Name", ":" and "alice" as fields, so $3 is the
// user; a line naming loginwindow is skipped.
constexpr const char* kConsoleUserQuery =
    R"(scutil <<< "show State:/Users/ConsoleUser" | awk '/Name :/ && ! /loginwindow/ { print $3 }')";

std::optional<std::string> get_macos_current_exe_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // A working directory that vanished leads on to the console-user query.
  if (ec) return std::nullopt;
  std::string mac = platform::to_mac_path(cwd.native());
  log_info(kTarget, "[get_macos_current_exe_dir] current_user_dir: {}", dbg(mac));
  return mac;
}

// Runs the query through bash with an empty standard input; its standard
// output is returned, nullopt when bash cannot be started or waited for.
std::optional<std::string> run_console_user_query() {
  int out[2];
  // Close-on-exec keeps both pipe ends out of other children started meanwhile, where a stray
  // write end would hold back the end of file. The copy that dup2 makes on descriptor 1 does not
  // carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Standard error is captured and not looked at.
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"bash", "-c", kConsoleUserQuery, nullptr};
  pid_t pid;
  int rc = posix_spawnp(&pid, "bash", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  // End of file comes only once no write end is open, hence the close of out[1] before this loop.
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(out[0]);
  int status;
  // Reaps the child so that no zombie stays behind; an interrupted wait is repeated.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return output;
}

std::optional<std::string> get_macos_current_shell_directory() {
  auto output = run_console_user_query();
  if (!output || !is_valid_utf8(*output)) return std::nullopt;
  std::string name(trim_whitespace(*output));
  log_info(kTarget, "[get_macos_current_shell_directory] current_shell_directory: {}", dbg(name));
  return "/Users/" + name;
}

}  // namespace

std::optional<std::string> user_from_working_dir(std::string_view cwd) {
  if (cwd.size() < 7 || cwd.substr(0, 7) != "/Users/") return std::nullopt;
  std::string_view rest = cwd.substr(7);
  // For "/Users/alice/fonts" rest is "alice/fonts" and part "alice"; without a further slash find
  // gives npos and substr keeps the whole rest.
  std::string_view part = rest.substr(0, rest.find('/'));
  return std::string(trim_whitespace(part));
}

std::optional<std::string> get_home_dir() {
  if (!is_mac()) return std::nullopt;
  std::optional<std::string> home;
  auto cwd = get_macos_current_exe_dir();
  if (cwd) {
    if (auto name = user_from_working_dir(*cwd)) {
      log_info(kTarget, "[get_macos_current_user_directory] current_user_dir: {}", dbg(*name));
      home = "/Users/" + *name;
    }
  }
  if (!home) home = get_macos_current_shell_directory();
  if (!home) return std::nullopt;
  return platform::mac_path(*home);
}

}  // namespace fontdock::utils
