/*
 * Runs the bridge in the foreground or as a detached background copy, and lets another process
 * stop or query a running one. Start checks for a live service, then either spawns the copy and
 * returns, or runs runService on the shared io context until a signal or a start failure ends it.
 * Listeners, servers and tasks live in one global, which start-up fills and shutdown reads.
 * Start-up goes from the registry through the listeners to the heartbeat and then the pid file.
 * The copy receives the locked pid file through an environment mark.
 */
#include "service/service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include "global/config.hpp"
#include "service/common.hpp"
#include "service/forward.hpp"
#include "service/http_listener.hpp"
#include "service/http_server.hpp"
#include "service/mcp_server.hpp"
#include "service/status_server.hpp"
#include "service/ws_client_manager.hpp"
#include "service/ws_server.hpp"

extern char** environ;

namespace mcpbridge {

namespace {

std::vector<std::string> programArgs;
// Marks the background copy; its value is the descriptor of the locked pid file.
constexpr const char* DaemonMark = "MCPBRIDGE_DAEMON_PIDFD";

std::string errnoText(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

// The background copy holds the locked pid file until it ends.
struct DaemonContext {
  int fd = -1;
  ~DaemonContext() { release(); }
  void release() {
    if (fd < 0) return;
    if (::flock(fd, LOCK_UN) != 0 || ::close(fd) != 0 || ::unlink(Cfg.PidFile.c_str()) != 0)
      MLOG("ctx release err: {}", std::strerror(errno));
    fd = -1;
  }
};

// In the copy: the inherited pid-file descriptor, checked to be that very file.
int adoptDaemonMark() {
  const char* v = std::getenv(DaemonMark);
  if (!v) return -1;
  int fd = std::atoi(v);
  ::unsetenv(DaemonMark);
  // The inherited number could belong to some other open file, so device and inode must both match
  // the pid file now at that path before the descriptor is taken over.
  struct stat a {}, b {};
  if (fd <= 2 || ::fstat(fd, &a) != 0 || ::stat(Cfg.PidFile.c_str(), &b) != 0 || a.st_ino != b.st_ino ||
      a.st_dev != b.st_dev)
    return -1;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// Starts the background copy: new session, AppDir as working folder, umask 027,
// stdin from /dev/null, stdout and stderr appended to the log file.
std::optional<std::string> spawnDaemon() {
  // Opened without O_TRUNC, because until the lock is held the contents may belong to a running
  // copy. O_NOFOLLOW refuses a symbolic link as the last path part.
  int fd = ::open(Cfg.PidFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
  if (fd < 0) return errnoText("open", Cfg.PidFile);
  // LOCK_NB makes a second start fail at once instead of waiting for the running copy to end.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    auto err = errnoText("lock", Cfg.PidFile);
    ::close(fd);
    return err;
  }
  // The copy must never read a stale pid here.
  if (::ftruncate(fd, 0) != 0) {
    auto err = errnoText("truncate", Cfg.PidFile);
    ::close(fd);
    return err;
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // File actions run in the order added: the log is opened before the folder changes, so a
  // relative log path still resolves against the starter's folder, and descriptor 3 is set before
  // everything from 4 up is closed.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, Cfg.LogFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, AppDir.c_str());
  // The copy keeps the locked pid file as descriptor 3 and nothing else of ours.
  posix_spawn_file_actions_adddup2(&fa, fd, 3);
  posix_spawn_file_actions_addclosefrom_np(&fa, 4);

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, DaemonMark, std::strlen(DaemonMark)) != 0) env.emplace_back(*e);
  env.push_back(fmt::format("{}=3", DaemonMark));
  // These hold pointers into env and args, so both must be complete before data() is taken;
  // growing env later could move its strings.
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto args = BackgroundArgs(programArgs);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The copy inherits the umask, so it is set around the spawn and then put back. A file the copy
  // creates with mode 0666 ends up 0640.
  mode_t old = ::umask(027);
  pid_t child = 0;
  // The program path is absolute, so the change of folder does not affect it. posix_spawn returns
  // its error number rather than setting errno, hence strerror(rc) below.
  int rc = ::posix_spawn(&child, "/proc/self/exe", &fa, &attr, argv.data(), envp.data());
  ::umask(old);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    ::close(fd);
    return fmt::format("fork/exec {}: {}", programArgs.empty() ? "" : programArgs[0], std::strerror(rc));
  }
  std::string pid = std::to_string(child);
  // Whether the copy reads the file before or after this write, it finds it empty or holding its
  // own pid, and checkDaemonExist takes neither for a running service.
  if (::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    auto err = errnoText("write", Cfg.PidFile);
    ::close(fd);
    return err;
  }
  ::close(fd);  // the lock stays with the copy's descriptor
  return std::nullopt;
}

void writePidFile() {
  // O_TRUNC empties the file in place, so it stays the same inode and a background copy's lock on
  // it still holds.
  int fd = ::open(Cfg.PidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string pid = std::to_string(::getpid());
  [[maybe_unused]] auto n = ::write(fd, pid.data(), pid.size());
  ::close(fd);
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGQUIT: return "quit";
  }
  return "signal " + std::to_string(sig);
}

// One listener loop: its error report, whose writer never waits, and its end.
struct ListenerTask {
  explicit ListenerTask(asio::any_io_executor ex) : timer(ex), endTimer(ex) {}
  std::optional<std::string> error;
  asio::steady_timer timer;
  bool ended = false;
  asio::steady_timer endTimer;  // cancelled when the loop has ended
};

asio::awaitable<void> listenerLoop(std::string name, std::shared_ptr<HttpListener> server,
                                   std::string (*getAddr)(int), std::shared_ptr<ListenerTask> task) {
  // Tries up to 1000 addresses, getAddr(0) first; only an address in use moves on to the next.
  // serve returns when listening ends, so the loop stays here as long as the listener works.
  for (int add = 0; add < 1000; ++add) {
    auto res = co_await server->serve(getAddr(add));
    // Checked first, so that a result caused by an orderly shutdown is not reported as a start
    // failure.
    if (server->wasShutdown()) break;
    if (res.addressInUse() || res.text.find("address already in use") != std::string::npos) continue;
    std::string err = res.text.empty() ? res.ec.message() : res.text;
    MLOG("{} server start fail, err: {}", name, err);
    task->error = err;
    task->timer.cancel();
    break;
  }
  MLOG("{} server exit gracefully!", name);
  task->ended = true;
  task->endTimer.cancel();
}

// Starts the probe loop and waits `wait` for it to report a failure.
asio::awaitable<std::optional<std::string>> startListener(std::string name, std::shared_ptr<HttpListener> server,
                                                          std::string (*getAddr)(int),
                                                          std::chrono::milliseconds wait,
                                                          std::shared_ptr<ListenerTask>& task) {
  task = std::make_shared<ListenerTask>(ioContext().get_executor());
  // Success means no error within this time: 100 ms for mcp, 200 ms for http and https.
  task->timer.expires_after(wait);
  asio::co_spawn(ioContext(), listenerLoop(name, server, getAddr, task), asio::detached);
  boost::system::error_code ec;
  // cancel() wakes only a wait already pending, so an error recorded before this point must be
  // seen here, or the full time would pass for nothing. The cancellation arrives in ec instead of
  // as an exception.
  if (!task->error) co_await task->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (task->error) co_return task->error;
  const bool http = name == "http", https = name == "https";
  std::string addr = http ? Cfg.RealHttpAddr : https ? Cfg.RealHttpsAddr : Cfg.RealMcpAddr;
  // A taken port moves the listener on; whoever uses the port given must learn of the move.
  int first = http ? Cfg.HttpPort : https ? Cfg.HttpsPort : Cfg.McpPort;
  int used = http ? Cfg.RealHttpPort : https ? Cfg.RealHttpsPort : Cfg.RealMcpPort;
  if (used != first) MLOG("WARN {} port {} is taken; serving on {}", name, first, used);
  MLOG("{} server start succ, addr: {}", name, addr);
  co_return std::nullopt;
}

// Shuts a listener down and lets its loop end (and log its exit) before the next step.
asio::awaitable<void> shutdownListener(const std::shared_ptr<HttpListener>& server,
                                       const std::shared_ptr<ListenerTask>& task) {
  if (!server) co_return;
  const auto deadline = std::chrono::seconds(1);
  co_await server->gracefulShutdown(deadline);
  if (!task || task->ended) co_return;
  // Gives the loop up to one more second to end. On the single service thread nothing runs between
  // the check of ended and this wait, so the cancel cannot be missed.
  task->endTimer.expires_after(deadline);
  boost::system::error_code ec;
  co_await task->endTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

struct Running {
  std::unique_ptr<McpServer> mcp;
  std::unique_ptr<HttpServer> api;
  std::shared_ptr<HttpListener> mcpListener, http, https;
  std::shared_ptr<ListenerTask> mcpTask, httpTask, httpsTask;
};
Running running;

AuthSettings authSettings() {
  AuthSettings auth;
  auth.isAllowedOrigin = [](std::string_view o) { return isAllowedOrigin(o); };
  auth.listenIp = Cfg.ListenIp;
  return auth;
}

}  // namespace

std::unique_ptr<McpServer> makeMcpServer() { return std::make_unique<McpServer>(registryPageLink(), authSettings()); }

std::unique_ptr<HttpServer> makeApiServer() {
  HttpServer::Hooks hooks;
  hooks.status = [] { return getStatus(); };
  hooks.wsPlain = [](PlainStream s, Request r, PeerInfo, std::string early) {
    return connHandler(std::move(s), std::move(r), std::move(early));
  };
  hooks.wsTls = [](TlsStream s, Request r, PeerInfo, std::string early) {
    return connHandler(std::move(s), std::move(r), std::move(early));
  };
  return std::make_unique<HttpServer>(registryPageLink(), authSettings(), std::move(hooks));
}

namespace {

// The tools exist even without a port; only the listener needs one.
asio::awaitable<std::optional<std::string>> startMcpServer() {
  running.mcp = makeMcpServer();
  if (GetMcpAddr(0).empty()) co_return std::nullopt;
  running.mcpListener = std::make_shared<HttpListener>(ioContext().get_executor(), running.mcp->handler());
  co_return co_await startListener("mcp", running.mcpListener, GetMcpAddr, std::chrono::milliseconds(100),
                                   running.mcpTask);
}

asio::awaitable<void> waitForMcpShutdown() { co_await shutdownListener(running.mcpListener, running.mcpTask); }

asio::awaitable<std::optional<std::string>> startHttpServer() {
  running.api = makeApiServer();
  auto ex = ioContext().get_executor();
  if (!GetHttpAddr(0).empty()) {
    running.http = std::make_shared<HttpListener>(ex, running.api->handler());
    if (auto err = co_await startListener("http", running.http, GetHttpAddr, std::chrono::milliseconds(200),
                                          running.httpTask))
      co_return err;
  }
  if (!GetHttpsAddr(0).empty()) {
    running.https = std::make_shared<HttpListener>(ex, running.api->handler(), Cfg.TlsCert, Cfg.TlsKey);
    if (auto err = co_await startListener("https", running.https, GetHttpsAddr, std::chrono::milliseconds(200),
                                          running.httpsTask))
      co_return err;
  }
  co_return std::nullopt;
}

asio::awaitable<void> waitForHttpShutdown() {
  co_await shutdownListener(running.http, running.httpTask);
  co_await shutdownListener(running.https, running.httpsTask);
}

asio::awaitable<void> waitForShutdown() {
  asio::signal_set signals(ioContext(), SIGINT, SIGTERM, SIGQUIT);
  auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  MLOG("service receive sig: {}", signalName(sig));
  // The listeners close before the registry and the heartbeat, so the status is still being
  // refreshed while they shut down.
  co_await waitForMcpShutdown();
  co_await waitForHttpShutdown();
  waitForWsShutdown();
  waitForStatusShutdown();
  MLOG("service exit gracefully!");
}

asio::awaitable<std::optional<std::string>> runService() {
  // The registry first: a listener accepts pages from the moment it opens, before the
  // next one has started.
  startWsRegistry();
  if (auto err = co_await startMcpServer()) co_return err;
  if (auto err = co_await startHttpServer()) co_return err;
  startWsServer();
  if (auto err = startStatusServer(); !err.empty()) co_return err;
  // The heartbeat goes out before the pid file is written, because checkDaemonExist needs both: a
  // pid without a fresh heartbeat does not count as running.
  writePidFile();
  StartTime = localNow();
  MLOG("service started success");
  co_await waitForShutdown();
  co_return std::nullopt;
}

}  // namespace

void setProgramArgs(int argc, char** argv) { programArgs.assign(argv, argv + argc); }

std::optional<std::string> Service::Start() {
  if (checkDaemonExist()) return "server is already running, start fail";
  DaemonContext daemon;
  if (Cfg.Cmd == "daemon" || Cfg.Cmd == "subdaemon") {
    daemon.fd = adoptDaemonMark();
    // No valid mark means this process is the starter: it spawns the copy and returns without
    // waiting for its listeners to come up.
    if (daemon.fd < 0) {
      if (auto err = spawnDaemon()) {
        MLOG("daemon create failed: {}", *err);
        return err;
      }
      return std::nullopt;
    }
  }
  std::optional<std::string> result;
  // result is captured by reference, which holds because run() below returns before Start does.
  // stop() is needed since other tasks may still be pending and would keep run() going.
  asio::co_spawn(ioContext(), runService(), [&](std::exception_ptr e, std::optional<std::string> r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        result = ex.what();
      }
    } else {
      result = std::move(r);
    }
    ioContext().stop();
  });
  setLogBatching([] { return ioContext().get_executor().running_in_this_thread(); },
                 [](std::function<void()> f) { asio::post(ioContext(), std::move(f)); });
  ioContext().run();
  // Work posted to the context after run() has returned would not be executed, so log batching is
  // switched off.
  setLogBatching({}, {});
  return result;
}

std::optional<std::string> Service::Stop() {
  if (!checkDaemonExist()) return "server is not running";
  auto pid = getDaemonPid();
  if (!pid.error.empty()) return "get server pid fail";
  // Signal 0 sends nothing and only tests for the process. ESRCH alone means there is none; other
  // errors go on to the kill.
  if (::kill(static_cast<pid_t>(pid.pid), 0) != 0 && errno == ESRCH) return "find server process fail";
  // Marked before the kill, so that the killed service's parent finds the mark as soon as it
  // learns of the death; and again once it is gone, in case its last heartbeat came between.
  markStopped(pid.pid);
  ::kill(static_cast<pid_t>(pid.pid), SIGKILL);
  // Polls every 200 ms for at most 3 s. SIGKILL skips the service's own cleanup, so the pid file
  // can stay behind; the loop ends once the process is gone or a zombie.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    if (next > limit) {
      std::this_thread::sleep_until(limit);
      return "stop fail: timeout";
    }
    std::this_thread::sleep_until(next);
    ::kill(static_cast<pid_t>(pid.pid), SIGKILL);
    if (!checkDaemonExist()) {
      markStopped(pid.pid);
      return "stop success";
    }
  }
}

std::optional<std::string> Service::Status() {
  if (!checkDaemonExist()) return "server is not running";
  auto st = getServiceStatus();
  return st.text ? *st.text : st.error;
}

}  // namespace mcpbridge
