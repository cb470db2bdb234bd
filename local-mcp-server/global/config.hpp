#pragma once
// Process-wide settings, command line and log of the bridge.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace mcpbridge {

struct Config {
  bool HasCmdArg = false;
  std::string Cmd = "daemon";
  std::string LogFile;
  std::string PidFile;
  // Written by the listener loops, read by the status text. Everything runs on one
  // thread and no await sits between a read and a write, so no lock is needed.
  std::string RealMcpAddr;
  std::string RealHttpAddr;
  std::string RealHttpsAddr;
  int RealMcpPort = 0;
  int RealHttpPort = 0;
  int RealHttpsPort = 0;
  std::string ListenIp = "127.0.0.1";
  int McpPort = 0;
  int HttpPort = 50678;
  int HttpsPort = 40678;
  std::string TlsKey;
  std::string TlsCert;
  bool CheckToken = false;
  std::set<std::string> UserTokens;
  int WSReadTimeoutSec = 36000;
  int WSWriteTimeoutSec = 10;
  int WSPingClientIntervalSec = 60;
  int ForwardReqTimeoutSec = 120;
};

extern Config Cfg;

inline constexpr std::string_view ProgramName = "mcpbridge";
extern const std::string Version;
inline constexpr std::size_t ShmSize = 4096;
extern std::string Usage;
extern std::string HomeDir;
extern std::string AppDir;
extern std::string ShmName;
extern std::string StartTime;  // "YYYY-MM-DD hh:mm:ss" once the start completed

// Fills the values derived from the home folder and resets Cfg to its defaults.
void InitGlobals();

// Parses argv into Cfg. Returns -1 to go on, otherwise the exit status the caller
// must end with (2 on a bad flag, 0 after --help).
int ParseConfig(int argc, char** argv);

// The command line of the background copy, which runs in AppDir: `args` (the whole command
// line ParseConfig read) with the relative paths of --log, --tlsKey and --tlsCert made
// absolute against the caller's folder, given after the caller's flags so that they win.
std::vector<std::string> BackgroundArgs(const std::vector<std::string>& args);

std::string GetMcpAddr(int add);
std::string GetHttpAddr(int add);
std::string GetHttpsAddr(int add);
std::string GetUserTokens();
std::string GetLogDir();
// The text of the magic command, in Base64.
std::string MagicText();

// Empty text on success, else the reason.
std::string InitLog();

// "" stays "", every other token becomes "***".
std::string maskToken(std::string_view token);

// Log sink: one line per call, prefixed by date, time and (for the log file) source position.
void logLine(const char* file, int line, std::string_view msg);
// The same, formatting the message straight into the line being gathered.
void logFormatted(const char* file, int line, fmt::string_view format, fmt::format_args args);

// Lets the service gather the lines of one turn of its event loop into one write:
// `onLoop` tells whether the caller runs on the loop's thread (other lines are written at
// once), `post` schedules a flush after the work at hand. Empty functions end batching.
void setLogBatching(std::function<bool()> onLoop, std::function<void(std::function<void()>)> post);
void flushLog();

}  // namespace mcpbridge

namespace mcpbridge::detail {
template <class... A>
inline void mlog(const char* file, int line, fmt::format_string<A...> format, A&&... args) {
  logFormatted(file, line, format, fmt::make_format_args(args...));
}
}  // namespace mcpbridge::detail

#define MLOG(...) ::mcpbridge::detail::mlog(__FILE__, __LINE__, __VA_ARGS__)
