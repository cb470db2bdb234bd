#include "global/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <iterator>
#include <optional>
#include <vector>

#include <boost/beast/core/detail/base64.hpp>
#include <fmt/format.h>

#ifndef MCPBRIDGE_VERSION
#define MCPBRIDGE_VERSION "v1.1.9"
#endif
#ifndef MCPBRIDGE_TOKEN
#define MCPBRIDGE_TOKEN ""
#endif
#ifndef MCPBRIDGE_MAGIC
#define MCPBRIDGE_MAGIC ""
#endif
#ifndef MCPBRIDGE_TLS_HOST
#define MCPBRIDGE_TLS_HOST "localhost"
#endif

namespace mcpbridge {

Config Cfg;
const std::string Version = MCPBRIDGE_VERSION;
std::string Usage;
std::string HomeDir;
std::string AppDir;
std::string ShmName;
std::string StartTime;

namespace {

int logFd = -1;          // -1: standard error
std::function<bool()> logOnLoop;
std::function<void(std::function<void()>)> logPost;
std::string logPending;  // lines of this turn of the event loop, flushed after it
void writeAll(std::string_view rest);
void handOver(std::string& lines);
bool logWithPos = false;  // source position only in the log file

std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<bool> parseBool(std::string_view v) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

std::optional<int> parseInt(std::string_view v) {
  int out = 0;
  const char* b = v.data();
  const char* e = v.data() + v.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, out);
  if (ec != std::errc() || p != e || b == e) return std::nullopt;
  return out;
}

struct Flag {
  const char* name;
  const char* help;
  bool isBool;
  std::function<bool(std::string_view)> set;  // false: value does not parse
  std::string defText;
};

std::vector<Flag> flags() {
  auto text = [](std::string& f) { return [&f](std::string_view v) { f = v; return true; }; };
  auto integer = [](int& f) {
    return [&f](std::string_view v) {
      auto n = parseInt(v);
      if (n) f = *n;
      return n.has_value();
    };
  };
  return {
      {"log", "指定日志文件", false, text(Cfg.LogFile), Cfg.LogFile},
      {"listen", "指定监听ip", false, text(Cfg.ListenIp), Cfg.ListenIp},
      {"mcpPort", "指定mcp服务端口", false, integer(Cfg.McpPort), std::to_string(Cfg.McpPort)},
      {"httpPort", "指定http/ws服务端口", false, integer(Cfg.HttpPort), std::to_string(Cfg.HttpPort)},
      {"httpsPort", "指定https/wss服务端口", false, integer(Cfg.HttpsPort), std::to_string(Cfg.HttpsPort)},
      {"tlsKey", "指定https/wss服务私钥", false, text(Cfg.TlsKey), Cfg.TlsKey},
      {"tlsCert", "指定https/wss服务证书", false, text(Cfg.TlsCert), Cfg.TlsCert},
      {"checkToken", "是否校验token", true,
       [](std::string_view v) {
         auto b = parseBool(v);
         if (b) Cfg.CheckToken = *b;
         return b.has_value();
       },
       "false"},
      {"token", "指定鉴权token, 支持逗号分隔: --token=a,b,c", false,
       [](std::string_view v) {
         std::size_t pos = 0;
         while (pos <= v.size()) {
           auto comma = v.find(',', pos);
           if (comma == std::string_view::npos) comma = v.size();
           if (auto t = trim(v.substr(pos, comma - pos)); !t.empty()) Cfg.UserTokens.insert(t);
           pos = comma + 1;
         }
         return true;
       },
       ""},
  };
}

void printDefaults(const std::vector<Flag>& fs) {
  std::fprintf(stderr, "%s\n", Usage.c_str());
  for (auto& f : fs) {
    std::fprintf(stderr, "  --%s%s\n    \t%s", f.name, f.isBool ? "" : " value", f.help);
    if (!f.defText.empty() && f.defText != "false" && f.defText != "0")
      std::fprintf(stderr, " (default \"%s\")", f.defText.c_str());
    std::fprintf(stderr, "\n");
  }
}

std::string localTime(const char* fmtText) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmtText, &tm);
  return buf;
}

}  // namespace

void InitGlobals() {
  Cfg = Config{};
  Usage = fmt::format("Usage: {} start|daemon|stop|status|version", ProgramName);
  HomeDir = homeFolder();
  AppDir = HomeDir + "/." + std::string(ProgramName);
  ShmName = AppDir + "/" + std::string(ProgramName) + ".shm";
  Cfg.PidFile = AppDir + "/" + std::string(ProgramName) + ".pid";
  Cfg.LogFile = GetLogDir() + "/" + std::string(ProgramName) + ".log";
  Cfg.TlsKey = AppDir + "/ssl_cert/" MCPBRIDGE_TLS_HOST ".key";
  Cfg.TlsCert = AppDir + "/ssl_cert/" MCPBRIDGE_TLS_HOST ".crt";
  if (std::string_view(MCPBRIDGE_TOKEN).size()) Cfg.UserTokens.insert(MCPBRIDGE_TOKEN);
  StartTime.clear();
}

namespace {
int flagsEnd = 1;  // argv index where the flags ended: the command word or "--"
}

int ParseConfig(int argc, char** argv) {
  auto fs = flags();
  auto fail = [&](const std::string& msg) {
    std::fprintf(stderr, "%s\n", msg.c_str());
    printDefaults(fs);
    return 2;
  };
  int i = 1;
  bool dashes = false;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.size() < 2 || a[0] != '-') break;  // first positional argument
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty()) {  // "--" ends the flags
      if (a == "--") ++i;
      else return fail("bad flag syntax: " + std::string(a));
      dashes = true;
      break;
    }
    if (name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(a));
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "help" || name == "h") {
      printDefaults(fs);
      return 0;
    }
    Flag* f = nullptr;
    for (auto& x : fs)
      if (name == x.name) f = &x;
    if (!f) return fail("flag provided but not defined: -" + std::string(name));
    if (!value) {
      if (f->isBool) value = "true";
      else if (i + 1 < argc) value = argv[++i];
      else return fail("flag needs an argument: -" + std::string(name));
    }
    if (!f->set(*value))
      return fail(fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, name));
  }
  flagsEnd = dashes ? i - 1 : i;
  if (i < argc) {
    Cfg.Cmd = argv[i];
    Cfg.HasCmdArg = true;
  }
  // A flag after the command word would be taken for a further word and ignored, and the
  // command would run without it.
  for (int k = i + 1; k < argc && !dashes; ++k)
    if (std::string_view a = argv[k]; a.size() >= 2 && a[0] == '-')
      return fail(fmt::format("flag after the command word \"{}\": {}; flags go before it: {} [flags] {}", Cfg.Cmd, a,
                              ProgramName, Cfg.Cmd));
  return -1;
}

std::vector<std::string> BackgroundArgs(const std::vector<std::string>& args) {
  std::vector<std::string> absolute;
  auto add = [&](std::string_view name, const std::string& path) {
    if (path.empty() || path.front() == '/') return;
    std::error_code ec;
    auto p = std::filesystem::absolute(path, ec);
    if (!ec) absolute.push_back(fmt::format("--{}={}", name, p.string()));
  };
  add("log", Cfg.LogFile);
  add("tlsKey", Cfg.TlsKey);
  add("tlsCert", Cfg.TlsCert);
  auto end = args.begin() + std::min<std::size_t>(flagsEnd, args.size());
  std::vector<std::string> out(args.begin(), end);
  out.insert(out.end(), absolute.begin(), absolute.end());
  out.insert(out.end(), end, args.end());
  return out;
}

namespace {
std::string probe(int port, int add, int& realPort, std::string& realAddr) {
  if (port == 0) return {};
  realPort = port + add;
  realAddr = Cfg.ListenIp + ":" + std::to_string(realPort);
  return realAddr;
}
}  // namespace

std::string GetMcpAddr(int add) { return probe(Cfg.McpPort, add, Cfg.RealMcpPort, Cfg.RealMcpAddr); }
std::string GetHttpAddr(int add) { return probe(Cfg.HttpPort, add, Cfg.RealHttpPort, Cfg.RealHttpAddr); }
std::string GetHttpsAddr(int add) {
  if (Cfg.TlsKey.empty() || Cfg.TlsCert.empty()) return {};
  return probe(Cfg.HttpsPort, add, Cfg.RealHttpsPort, Cfg.RealHttpsAddr);
}

std::string maskToken(std::string_view token) { return token.empty() ? "" : "***"; }

std::string GetUserTokens() {
  std::string out = "[";
  bool first = true;
  for (auto& t : Cfg.UserTokens) {
    if (!first) out += ",";
    first = false;
    out += maskToken(t);
  }
  return out + "]";
}

std::string GetLogDir() { return "/tmp"; }

std::string MagicText() {
  std::string_view text = MCPBRIDGE_MAGIC;
  std::string out(boost::beast::detail::base64::encoded_size(text.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), text.data(), text.size()));
  return out;
}

std::string InitLog() {
  const std::string& c = Cfg.Cmd;
  if (c != "start" && c != "daemon" && c != "subdaemon") return {};
  if (c == "start" && Cfg.LogFile == "std") return {};
  // Never follow a planted link in a shared folder such as /tmp.
  int fd = ::open(Cfg.LogFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fmt::format("open {}: {}", Cfg.LogFile, std::strerror(errno));
  if (logFd >= 0) ::close(logFd);
  logFd = fd;
  logWithPos = true;
  return {};
}

namespace {

// Where a line is built: straight into the lines of this turn when batching on the loop's
// thread, else into a scratch buffer written at once.
std::string& lineStart(const char* file, int line, bool& batched) {
  // The date part changes once a second; format it once per second.
  static thread_local std::time_t cachedAt = -1;
  static thread_local std::string cached;
  static thread_local std::string scratch;
  if (std::time_t now = std::time(nullptr); now != cachedAt) {
    cachedAt = now;
    cached = localTime("%Y/%m/%d %H:%M:%S ");
  }
  batched = logOnLoop && logOnLoop();
  std::string& out = batched ? logPending : scratch;
  if (!batched) out.clear();
  if (batched && out.empty()) logPost([] { handOver(logPending); });
  out += cached;
  if (logWithPos) {
    const char* base = std::strrchr(file, '/');
    out += base ? base + 1 : file;
    out += ':';
    char num[16];
    auto r = std::to_chars(num, num + sizeof num, line);
    out.append(num, r.ptr);
    out += ": ";
  }
  return out;
}

// Lines are written by a thread of their own while the service loop runs, so the loop
// never waits for the disk; lines keep their order through the one queue.
struct LogWriter {
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable drained;
  std::string queued;
  bool writing = false;
  bool stop = false;
  bool running = false;
  std::thread thread;
};

LogWriter& logWriter() {
  static auto* w = new LogWriter;  // never destroyed: a late line at exit still finds it
  return *w;
}

void writerLoop() {
  LogWriter& w = logWriter();
  std::string lines;
  std::unique_lock lock(w.mu);
  for (;;) {
    w.wake.wait(lock, [&] { return w.stop || !w.queued.empty(); });
    if (w.queued.empty()) break;
    // Awake: nobody needs to wake the writer until it sleeps again. It gathers for a
    // moment first, so a busy loop costs one wake-up and one write per millisecond.
    w.writing = true;
    if (!w.stop) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
    }
    while (!w.queued.empty()) {
      lines.swap(w.queued);
      lock.unlock();
      writeAll(lines);
      lines.clear();
      if (lines.capacity() > (1u << 20)) std::string().swap(lines);
      lock.lock();
    }
    w.writing = false;
    w.drained.notify_all();
  }
}

// Passes the lines on to the writer thread, or writes them at once when it does not run.
void handOver(std::string& lines) {
  if (lines.empty()) return;
  LogWriter& w = logWriter();
  {
    std::lock_guard lock(w.mu);
    if (w.running) {
      if (w.queued.empty()) w.queued.swap(lines);
      else w.queued += lines;
      lines.clear();
      if (!w.writing) w.wake.notify_one();
      return;
    }
  }
  writeAll(lines);
  lines.clear();
}

void lineEnd(std::string& out, bool batched) {
  if (out.empty() || out.back() != '\n') out += '\n';
  if (!batched) handOver(out);
  else if (out.size() >= (64u << 10)) handOver(out);
}

void startWriter() {
  LogWriter& w = logWriter();
  std::lock_guard lock(w.mu);
  if (w.running) return;
  w.running = true;
  w.stop = false;
  w.thread = std::thread(writerLoop);
}

void stopWriter() {
  LogWriter& w = logWriter();
  {
    std::lock_guard lock(w.mu);
    if (!w.running) return;
    w.stop = true;
    w.wake.notify_one();
  }
  w.thread.join();
  std::lock_guard lock(w.mu);
  w.running = false;
}

}  // namespace

namespace {

// Control characters (C0, DEL, C1) and the line and paragraph separators: what a viewer
// could show as a line break. Their length at s[i], 0 for anything else.
size_t controlLen(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
      static_cast<unsigned char>(s[i + 1]) <= 0x9F)
    return 2;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8)
    return 3;
  return 0;
}

// The first such character at or after i, or s.size(). Logged texts can be whole request
// bodies, so 16 positions at a time are tested in vector registers (each with the two
// bytes after it), and only a block that holds one is looked at position by position.
size_t findControl(std::string_view s, size_t i) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  for (; i + sizeof(Bytes) + 2 <= s.size(); i += sizeof(Bytes)) {
    Bytes a, b, c;
    std::memcpy(&a, s.data() + i, sizeof a);
    std::memcpy(&b, s.data() + i + 1, sizeof b);
    std::memcpy(&c, s.data() + i + 2, sizeof c);
    auto hit = (a < 0x20) | (a == 0x7F) | ((a == 0xC2) & (b >= 0x80) & (b <= 0x9F)) |
               ((a == 0xE2) & (b == 0x80) & ((c & 0xFE) == 0xA8));
    std::uint64_t lanes[2];
    std::memcpy(lanes, &hit, sizeof lanes);
    if ((lanes[0] | lanes[1]) == 0) continue;
    for (size_t k = 0; k < sizeof(Bytes); ++k)
      if (controlLen(s, i + k)) return i + k;
  }
  for (; i < s.size(); ++i)
    if (controlLen(s, i)) return i;
  return s.size();
}

// Logged texts come from peers (request bodies, page frames): a line feed in one must
// not start a line of its own in the log, so such characters from `from` on are escaped.
void escapeControls(std::string& out, size_t from) {
  const size_t first = findControl(out, from);
  if (first == out.size()) return;
  static const char* hex = "0123456789abcdef";
  std::string tail;
  tail.reserve((out.size() - first) + 16);
  for (size_t i = first; i < out.size();) {
    size_t n = controlLen(out, i);
    unsigned u = static_cast<unsigned char>(out[i]);
    if (n == 2) u = static_cast<unsigned char>(out[i + 1]);
    if (n == 3) u = static_cast<unsigned char>(out[i + 2]) == 0xA8 ? 0x2028 : 0x2029;
    switch (u) {
      case '\n': tail += "\\n"; break;
      case '\r': tail += "\\r"; break;
      case '\t': tail += "\\t"; break;
      default:
        tail += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) tail.push_back(hex[(u >> shift) & 15]);
    }
    i += n;
    size_t next = findControl(out, i);
    tail.append(out, i, next - i);
    i = next;
  }
  out.resize(first);
  out += tail;
}

}  // namespace

void logLine(const char* file, int line, std::string_view msg) {
  bool batched;
  std::string& out = lineStart(file, line, batched);
  size_t from = out.size();
  out += msg;
  escapeControls(out, from);
  lineEnd(out, batched);
}

void logFormatted(const char* file, int line, fmt::string_view format, fmt::format_args args) {
  bool batched;
  std::string& out = lineStart(file, line, batched);
  size_t from = out.size();
  fmt::vformat_to(std::back_inserter(out), format, args);
  escapeControls(out, from);
  lineEnd(out, batched);
}

void setLogBatching(std::function<bool()> onLoop, std::function<void(std::function<void()>)> post) {
  flushLog();
  bool on = static_cast<bool>(onLoop);
  logOnLoop = std::move(onLoop);
  logPost = std::move(post);
  if (on) startWriter();
  else stopWriter();
}

void flushLog() {
  handOver(logPending);
  LogWriter& w = logWriter();
  std::unique_lock lock(w.mu);
  w.drained.wait(lock, [&] { return !w.running || (w.queued.empty() && !w.writing); });
}

namespace {
void writeAll(std::string_view rest) {
  int fd = logFd >= 0 ? logFd : 2;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

}  // namespace mcpbridge
