/*
 * Publishes the running service's state and lets other processes judge whether it is alive. On the
 * service side, startStatusServer maps a file of fixed size and a coroutine rewrites it from
 * getStatus until waitForStatusShutdown. On the reader side, checkDaemonExist combines the pid
 * file, a test of the process and the age of the last heartbeat. The two sides meet only in those
 * files; the mapping, descriptor and timer sit in one global of the writing process.
 */
#include "service/status_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "global/config.hpp"
#include "service/common.hpp"
#include "service/ws_client_manager.hpp"

namespace mcpbridge {

namespace json = boost::json;

namespace {

struct Heartbeat {
  int fd = -1;
  char* map = nullptr;
  std::unique_ptr<asio::steady_timer> ticker;
  bool running = false;
};
Heartbeat hb;

void writeHeartbeat() {
  if (!hb.map) return;
  std::string enc = EncryptDecrypt(getStatus());
  // Longer text is cut to fit. The rest is zeroed, which ends the text for readers and wipes the
  // remains of a longer one.
  std::size_t n = std::min(enc.size(), ShmSize);
  std::memcpy(hb.map, enc.data(), n);
  std::memset(hb.map + n, 0, ShmSize - n);
}

asio::awaitable<void> heartbeatTask() {
  while (hb.running) {
    writeHeartbeat();
    hb.ticker->expires_after(std::chrono::seconds(3));
    boost::system::error_code ec;
    co_await hb.ticker->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::string jsonText(std::string_view s) { return json::serialize(json::string_view(s.data(), s.size())); }

bool processAlive(long pid) {
  // Signal 0 only tests for the process; EPERM means it exists but may not be signalled by this
  // user.
  if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) {
    if (pid > 0 && errno == EPERM) return true;
    return false;
  }
  // A zombie has ended; only its parent has not collected it yet.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(stat, line)) {
    // The command name may hold spaces and brackets, so the last bracket is the one that counts:
    // in "7 (a) b) Z 1" the state letter stands two places after it.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return false;
  }
  return true;
}

}  // namespace

std::string EncryptDecrypt(std::string_view bytes) {
  std::string out(bytes);
  // Complementing twice gives the input back, so one function both encodes and decodes: 0x41
  // becomes 0xBE, and that becomes 0x41 again.
  for (auto& b : out) b = static_cast<char>(~static_cast<unsigned char>(b));
  return out;
}

std::string_view trimZeroBytes(std::string_view bytes) {
  auto z = bytes.find('\0');
  return z == std::string_view::npos ? bytes : bytes.substr(0, z);
}

std::string getStatus() {
  WsManager* m = wsManager();
  std::string out = "{\n";
  // value must already be JSON text, with numbers bare and strings passed through jsonText; last
  // leaves out the comma.
  auto line = [&](std::string_view key, const std::string& value, bool last = false) {
    out += "    \"" + std::string(key) + "\": " + value + (last ? "\n" : ",\n");
  };
  line("time", jsonText(localNow()));
  line("startTime", jsonText(StartTime));
  line("listen", jsonText(Cfg.ListenIp));
  line("mcpPort", std::to_string(Cfg.RealMcpPort));
  line("httpPort", std::to_string(Cfg.RealHttpPort));
  line("httpsPort", std::to_string(Cfg.RealHttpsPort));
  line("pid", std::to_string(::getpid()));
  line("mcpClientNum", "0");
  line("httpMcpClientNum", "0");
  line("wsClientNum", std::to_string(m ? m->getWsClientNum() : 0));
  line("token", jsonText(GetUserTokens()));
  line("version", jsonText(Version), true);
  out += "}";
  return out;
}

std::string startStatusServer() {
  // Never follow a planted link; only this user reads the heartbeat.
  int fd = ::open(ShmName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string err = fmt::format("open {}: {}", ShmName, std::strerror(errno));
    MLOG("create shm fail. err:{}", err);
    return err;
  }
  hb.fd = fd;
  // The file must have its full size before it is written through the mapping, as access to pages
  // past its end raises SIGBUS.
  if (::ftruncate(fd, static_cast<off_t>(ShmSize)) == 0) {
    void* p = ::mmap(nullptr, ShmSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) hb.map = static_cast<char*>(p);
  }
  hb.ticker = std::make_unique<asio::steady_timer>(ioContext());
  hb.running = true;
  writeHeartbeat();  // at once, before the start completes
  asio::co_spawn(ioContext(), heartbeatTask(), asio::detached);
  return {};
}

void waitForStatusShutdown() {
  // Cleared before the cancel, so that the woken heartbeatTask leaves its loop. The file itself
  // stays on disk.
  hb.running = false;
  if (hb.ticker) hb.ticker->cancel();
  if (hb.map) ::munmap(hb.map, ShmSize);
  hb.map = nullptr;
  if (hb.fd >= 0) ::close(hb.fd);
  hb.fd = -1;
}

StatusRead getServiceStatus() {
  int fd = ::open(ShmName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, "read status fail."};
  struct stat st {};
  void* p = MAP_FAILED;
  // An empty file cannot be mapped, so it is treated as a failed read.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) p = ::mmap(nullptr, st.st_size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    ::close(fd);
    return {std::nullopt, "read shm fail."};
  }
  // Cut before decoding: a zero filler byte would decode to 0xFF and no longer mark the end.
  std::string text = EncryptDecrypt(trimZeroBytes({static_cast<const char*>(p), static_cast<std::size_t>(st.st_size)}));
  ::munmap(p, st.st_size);
  ::close(fd);
  return {std::move(text), {}};
}

PidRead getDaemonPid() {
  std::ifstream in(Cfg.PidFile);
  if (!in) return {0, fmt::format("open {}: {}", Cfg.PidFile, std::strerror(errno))};
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  char* end = nullptr;
  errno = 0;
  long pid = s.empty() ? 0 : std::strtol(s.c_str(), &end, 10);
  // Parsing must reach the end of the text, so "12ab" is refused, and errno catches a number too
  // large for long.
  if (s.empty() || errno != 0 || *end != '\0')
    return {0, fmt::format("invalid pid in file: strconv.Atoi: parsing \"{}\": invalid syntax", s)};
  return {pid, {}};
}

bool heartbeatIsFresh(std::string_view statusText) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(statusText.data(), statusText.size()), ec);
  if (ec || !v.is_object()) return false;
  auto* t = v.as_object().if_contains("time");
  if (!t || !t->is_string()) return false;
  std::tm tm{};
  std::string ts(t->as_string());
  const char* end = strptime(ts.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (!end || *end != '\0') return false;
  // Lets mktime work out whether daylight saving applies to this local time.
  tm.tm_isdst = -1;
  std::time_t beat = std::mktime(&tm);
  std::time_t now = std::time(nullptr);
  // An age of 10 s passes and 11 s fails, which leaves room for missed beats at one every 3 s. A
  // time in the future is refused too.
  return now >= beat && now - beat <= 10;
}

void markStopped(long pid) {
  constexpr std::size_t tail = 64;
  int fd = ::open(ShmName.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) == ShmSize) {
    std::string block(tail, '\0');
    std::string mark = fmt::format("stopped by mcpbridge stop, pid {}", pid);
    // The mark is right-aligned: pid 4242 gives 35 characters, so 29 zero bytes stand before it,
    // and even a 19-digit pid leaves 14.
    block.replace(tail - mark.size(), mark.size(), mark);
    [[maybe_unused]] auto n = ::pwrite(fd, block.data(), block.size(), static_cast<off_t>(ShmSize - tail));
  }
  ::close(fd);
}

bool checkDaemonExist() {
  auto pid = getDaemonPid();
  if (!pid.error.empty() || pid.pid == 0) return false;
  // The background copy finds its own pid in the file the starter wrote for it.
  if (pid.pid == ::getpid()) return false;
  if (!processAlive(pid.pid)) return false;
  auto st = getServiceStatus();
  return st.text && heartbeatIsFresh(*st.text);
}

}  // namespace mcpbridge
