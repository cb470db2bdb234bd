// The mcpbridge program as a user runs it: commands, background copy, pid and heartbeat files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "api_harness.hpp"
#include "page_double.hpp"

// Runs the built mcpbridge program as a separate process with a temporary folder as its HOME and
// judges it from outside: printed text, exit status, the files it leaves, its log and its ports.
// run() waits for a command to end, startForeground() leaves a service running, and waitRunning()
// asks for the status until a service answers; tests call it before they use the ports. TearDown
// ends what is left, but it knows a background copy only if the test has stored its pid in
// daemonPid_.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

using mcpbridge::test::readFile;

// A port nobody listens on right now; the bridge moves on by itself if it is taken meanwhile.
int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname reads it back. Closing the socket
  // then releases it for the program.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Each test gets a new, empty home, so no pid file, heartbeat or log carries over from the one
// before.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps test processes that run side by side apart.
    home_ = fs::temp_directory_path() / ("mcpbridge-home-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    log_ = home_ / "bridge.log";
  }
  void TearDown() override {
    // Holds only services not yet collected; waitExit takes out those that have ended.
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    // A background copy is not our child: end it through its pid file.
    if (auto pid = readFile(app() / "mcpbridge.pid"); !pid.empty()) {
      pid_t p = std::stoi(pid);
      // Only the copy this test recorded is killed. The file may hold the pid of a foreground
      // service already collected above, which the system could have given to another process.
      // Values 0 and 1 are kept out, as kill(0) would reach the test's own process group.
      if (p > 1 && daemonPid_ == p) ::kill(p, SIGKILL);
    }
    // Comes after the kills, so that no service still writes into the folder.
    fs::remove_all(home_);
  }
  fs::path app() const { return home_ / ".mcpbridge"; }

  std::vector<std::string> envFor() const {
    // The inherited HOME is left out before the new one is added. With two entries, which one
    // counts would depend on how the program looks it up.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
    env.push_back("HOME=" + home_.string());
    return env;
  }

  // Starts the program without waiting for it. With outFd -1 it shares the test's standard output;
  // its standard error is shared in either case.
  pid_t spawn(const std::vector<std::string>& args, int outFd) {
    std::vector<std::string> all{MCPBRIDGE_BIN};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers lead into `all` and `env`, so both must stay unchanged until posix_spawn
    // returns. Each list ends with a null pointer, as exec requires.
    std::vector<char*> argv, envp;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    auto env = envFor();
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicate on descriptor 1 does not inherit close-on-exec, so it survives the exec while
    // the pipe's own descriptors close.
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    // Changes the folder of the new process only; the test keeps its own.
    if (!cwd_.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd_.c_str());
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, MCPBRIDGE_BIN, &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // Runs the program to its end; its standard output and exit status.
  std::pair<std::string, int> run(const std::vector<std::string>& args) {
    int fds[2];
    // Close-on-exec keeps the read end and the spare write end out of the program.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = spawn(args, fds[1]);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // The end is seen only when every holder of the write end has closed it. So this process
    // closes its own copy first, and for `daemon` the background copy must let go of the caller's
    // output, or this loop would not end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A program ended by a signal has no exit status and gives -1.
    return {out, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
  }

  pid_t startForeground(const std::vector<std::string>& extra) {
    // https is off by default because it needs certificate files. The caller's flags follow, and
    // tests that want https rely on their later --httpsPort taking over.
    std::vector<std::string> args{"--httpsPort=0", "--log=" + log_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // The command goes last: flags behind it are an error, as the table of simple commands shows.
    args.push_back("start");
    pid_t p = spawn(args, -1);
    // Recorded at once, so TearDown ends the service even if the test fails early.
    children_.push_back(p);
    return p;
  }

  // The status text once a live service answers, else empty.
  json::object waitRunning() {
    // Up to 100 tries with 50 ms between them. "server is not running" is not JSON, so the parse
    // fails and the loop goes on. Callers must check for the empty object, since at() would throw
    // on it.
    for (int i = 0; i < 100; ++i) {
      auto [out, st] = run({"status"});
      boost::system::error_code ec;
      auto v = json::parse(out, ec);
      if (!ec && v.is_object()) return v.as_object();
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  bool waitExit(pid_t p, int* status) {
    // At most about 5 seconds. WNOHANG makes waitpid return 0 while the process still runs.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(p, status, WNOHANG) == p) {
        // Once collected, the pid may be given to another process, so TearDown must not find it
        // here.
        children_.erase(std::remove(children_.begin(), children_.end(), p), children_.end());
        return true;
      }
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  fs::path home_, log_;
  fs::path cwd_;  // the working folder of the programs started; empty: this process's
  std::vector<pid_t> children_;
  // Pid of a background copy started by the test, 0 for none. Set it when the status gives the pid
  // and clear it once the copy has ended.
  pid_t daemonPid_ = 0;
};

// Commands ignore letter case, and an unknown one prints the usage with status 0. Bad flags, bad
// flag values and flags after the command end with 2. run() captures standard output only, so an
// empty text here says nothing about standard error.
TEST_F(Bridge, SimpleCommandsPrintAndEndWithZero) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {{"version"}, "v1.1.9\n", 0},
      {{"VERSION"}, "v1.1.9\n", 0},
      {{"what"}, "Usage: mcpbridge start|daemon|stop|status|version\n", 0},
      {{"status"}, "server is not running\n", 0},
      {{"STATUS"}, "server is not running\n", 0},
      {{"stop"}, "server is not running\n", 0},
      {{"--unknown", "version"}, "", 2},
      {{"--httpPort=x", "status"}, "", 2},
      {{"start", "--httpPort=0"}, "", 2},
      {{"status", "--log=x"}, "", 2},
      {{"--help"}, "", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto [out, st] = run(c.args);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(st, c.status);
  }
  auto [magic, st] = run({"magic"});
  EXPECT_EQ(st, 0);
  EXPECT_EQ(magic.size(), 37u);  // 27 characters in Base64 and a line break
}

TEST_F(Bridge, InitFailuresArePrintedWithoutLineBreak) {
  fs::create_directories(home_ / "x");
  // A plain file with the data folder's name makes creating that folder fail.
  std::ofstream(home_ / "x" / ".mcpbridge") << "a file where the data folder should be";
  auto saved = home_;
  // envFor() takes HOME from this field. It is set back before the checks, so TearDown removes the
  // whole folder and not just x.
  home_ = home_ / "x";
  auto [out, st] = run({"status"});
  home_ = saved;
  // rfind with position 0 looks only at the start, so this asks whether the text begins with the
  // prefix.
  EXPECT_EQ(out.rfind("init failed: ", 0), 0u) << out;
  EXPECT_NE(out.back(), '\n');
  EXPECT_EQ(st, 0);

  // The log's parent folder does not exist and is not created. The message must reach the caller's
  // output, so this failure has to show before the copy cuts itself off from it.
  std::tie(out, st) = run({"--log=" + (home_ / "missing" / "b.log").string(), "daemon"});
  EXPECT_EQ(out.rfind("init failed: ", 0), 0u) << out;
  EXPECT_EQ(st, 0);
}

TEST_F(Bridge, ForegroundStartStatusAndSignal) {
  int port = freePort();
  pid_t p = startForeground({"--httpPort=" + std::to_string(port), "--token=secret"});
  auto status = waitRunning();
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.at("pid").as_int64(), p);
  // Not an exact match, because the service moves to a higher port if this one was taken after
  // freePort() released it.
  EXPECT_GE(status.at("httpPort").as_int64(), port);
  EXPECT_EQ(status.at("httpsPort").as_int64(), 0);
  EXPECT_EQ(status.at("mcpPort").as_int64(), 0);
  EXPECT_EQ(status.at("listen").as_string(), "127.0.0.1");
  EXPECT_EQ(status.at("token").as_string(), "[***]");
  EXPECT_EQ(status.at("version").as_string(), "v1.1.9");
  EXPECT_EQ(status.at("wsClientNum").as_int64(), 0);
  EXPECT_EQ(readFile(app() / "mcpbridge.pid"), std::to_string(p));

  // The heartbeat file: 4096 private bytes, the status text complemented, zeros after it.
  auto shm = readFile(app() / "mcpbridge.shm");
  ASSERT_EQ(shm.size(), 4096u);
  EXPECT_EQ(fs::status(app() / "mcpbridge.shm").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // UTF-8 text holds no 0xFF byte, so its complement holds no zero, and the first zero marks the
  // end. An opening brace, 0x7B, is stored as 0x84.
  auto end = shm.find('\0');
  ASSERT_NE(end, std::string::npos);
  // Anything but zeros here would be the remains of an earlier, longer status text.
  EXPECT_EQ(shm.find_first_not_of('\0', end), std::string::npos);
  std::string text = shm.substr(0, end);
  for (auto& ch : text) ch = static_cast<char>(~static_cast<unsigned char>(ch));
  EXPECT_EQ(json::parse(text).at("pid").as_int64(), p);

  // It gets its own port and log, so only the running service can be what stops it.
  auto [again, st] = run(
      {"--httpPort=" + std::to_string(freePort()), "--httpsPort=0", "--log=" + (home_ / "again.log").string(), "start"});
  EXPECT_EQ(again, "server is already running, start fail\n");

  ::kill(p, SIGTERM);
  int wst = 0;
  ASSERT_TRUE(waitExit(p, &wst));
  EXPECT_TRUE(WIFEXITED(wst) && WEXITSTATUS(wst) == 0);
  auto log = readFile(log_);
  auto sig = log.find("service receive sig: terminated");
  ASSERT_NE(sig, std::string::npos) << log;
  // Searching from the signal's position also checks the order: the exit line must come after it.
  EXPECT_NE(log.find("service exit gracefully!", sig), std::string::npos);
  EXPECT_NE(log.find("service started success"), std::string::npos);
  // The token was given on the command line and must not appear in the log, just as the status
  // shows it masked.
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_TRUE(fs::exists(app() / "mcpbridge.pid"));  // a foreground service leaves it
  // The pid file is still there, so status must not take its presence as proof of a running
  // service.
  EXPECT_EQ(run({"status"}).first, "server is not running\n");
}

TEST_F(Bridge, HostNameListenAndEveryListenerLogsItsExit) {
  pid_t p = startForeground({"--listen=localhost", "--httpPort=" + std::to_string(freePort()),
                             "--mcpPort=" + std::to_string(freePort())});
  auto status = waitRunning();
  ASSERT_FALSE(status.empty()) << readFile(log_);
  EXPECT_EQ(status.at("listen").as_string(), "localhost");
  // The name is bound to its IPv4 address and is a Host the API and /mcp accept.
  auto httpPort = static_cast<unsigned short>(status.at("httpPort").as_int64());
  auto mcpPort = static_cast<unsigned short>(status.at("mcpPort").as_int64());
  // The Host header carries the name and not the address, which the service must accept because it
  // was told to listen on that name.
  auto r = mcpbridge::test::httpRequest(httpPort, "GET", "/api/status", "",
                                        {{"Host", "localhost:" + std::to_string(httpPort)}});
  EXPECT_EQ(r.status, 200) << r.body;
  r = mcpbridge::test::httpRequest(mcpPort, "POST", "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                                   {{"Host", "localhost:" + std::to_string(mcpPort)}});
  EXPECT_EQ(r.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");

  // A normal signal: each listener's loop ends and says so before the service does.
  ::kill(p, SIGTERM);
  int wst = 0;
  ASSERT_TRUE(waitExit(p, &wst));
  auto log = readFile(log_);
  size_t at = 0;
  for (auto line : {"http server start succ, addr: localhost:", "service receive sig: terminated",
                    "mcp server exit gracefully!", "http server exit gracefully!", "service exit gracefully!"}) {
    // Each search starts where the last one matched, so the lines have to appear in this order,
    // not merely be present.
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
}

TEST_F(Bridge, TakenPortMovesTheListenerOn) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket keeps listening until the service has reported its status, so the port is really in
  // use while the service looks for one.
  ASSERT_EQ(::listen(s, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int taken = ntohs(a.sin_port);
  startForeground({"--httpPort=" + std::to_string(taken)});
  auto status = waitRunning();
  ::close(s);
  ASSERT_FALSE(status.empty());
  const auto used = status.at("httpPort").as_int64();
  // The service goes upwards from the port it was given, by as many steps as it needs.
  EXPECT_GT(used, taken);
  // One WARN line in the log's own form names both ports.
  const auto log = readFile(log_);
  const std::regex warn("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d [a-z_]+\\.cpp:\\d+: WARN http port " +
                        std::to_string(taken) + " is taken; serving on " + std::to_string(used) + "\n");
  EXPECT_TRUE(std::regex_search(log, warn)) << log;
  // The first and the last WARN are the same one, so nothing else was warned about.
  EXPECT_EQ(log.find("WARN"), log.rfind("WARN")) << log;
}

TEST_F(Bridge, MissingTlsFilesEndTheStart) {
  // run() fits here because a start without its certificate files ends by itself. The message goes
  // to standard output and the exit status is still 0.
  auto [out, st] = run({"--httpPort=0", "--httpsPort=" + std::to_string(freePort()), "--log=" + log_.string(), "start"});
  EXPECT_NE(out, "");
  EXPECT_NE(out.find(".crt"), std::string::npos) << out;
  EXPECT_EQ(st, 0);
  EXPECT_NE(readFile(log_).find("https server start fail, err:"), std::string::npos);
}

TEST_F(Bridge, KilledServiceIsNotRunningEvenAsAZombie) {
  pid_t p = startForeground({"--httpPort=" + std::to_string(freePort())});
  ASSERT_FALSE(waitRunning().empty());
  ::kill(p, SIGKILL);
  // Not collected yet: the process is a zombie and its heartbeat is still fresh.
  siginfo_t info{};
  // WNOWAIT waits for the death but leaves the process uncollected. A zombie still answers
  // kill(pid, 0), so the program needs more than that to see that the service is gone. TearDown
  // collects it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(run({"status"}).first, "server is not running\n");
  EXPECT_EQ(run({"stop"}).first, "server is not running\n");
}

TEST_F(Bridge, DaemonStatusStop) {
  int port = freePort();
  auto [out, st] = run({"--httpsPort=0", "--httpPort=" + std::to_string(port), "--log=" + log_.string(), "daemon"});
  EXPECT_EQ(out, "");
  EXPECT_EQ(st, 0);
  auto status = waitRunning();
  ASSERT_FALSE(status.empty()) << readFile(log_);
  pid_t pid = static_cast<pid_t>(status.at("pid").as_int64());
  // Stored before the checks, so that a failing one does not leave the copy running.
  daemonPid_ = pid;
  EXPECT_EQ(readFile(app() / "mcpbridge.pid"), std::to_string(pid));
  // The start time shows from the heartbeat after the start completed.
  std::string startTime;
  // A status can arrive with an empty startTime, so it is asked for again, up to 100 rounds with
  // 100 ms between them.
  for (int i = 0; i < 100 && startTime.empty(); ++i, std::this_thread::sleep_for(100ms))
    if (auto s = waitRunning(); !s.empty()) startTime = s.at("startTime").as_string();
  EXPECT_FALSE(startTime.empty());

  // A session of its own, the data folder as working folder, umask 027, stdin from /dev/null,
  // output to the log file.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The second field is the program's name in brackets and may itself hold spaces or brackets.
  // Counting starts behind the last bracket and its space, at the state.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  rest >> state >> ppid >> pgrp >> session;
  // A process whose session and group ids equal its own pid leads both, so a signal to the
  // caller's terminal group does not reach it.
  EXPECT_EQ(session, pid);
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), app());
  EXPECT_NE(readFile("/proc/" + std::to_string(pid) + "/status").find("Umask:\t0027"), std::string::npos);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1"), log_);

  // The pid file is locked by the running copy.
  int fd = ::open((app() / "mcpbridge.pid").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // flock locks belong to the open file, so this separate open competes with the service's own
  // lock. LOCK_NB makes it fail at once instead of waiting.
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);

  EXPECT_EQ(run({"--httpsPort=0", "--httpPort=" + std::to_string(freePort()), "--log=" + log_.string(), "daemon"}).first,
            "server is already running, start fail\n");
  EXPECT_EQ(run({"stop"}).first, "stop success\n");
  EXPECT_EQ(run({"status"}).first, "server is not running\n");
  // Killed, it ran no shutdown: both files stay.
  EXPECT_TRUE(fs::exists(app() / "mcpbridge.pid"));
  EXPECT_TRUE(fs::exists(app() / "mcpbridge.shm"));
  // The pid file remains and still names this pid. Without the reset TearDown would match it and
  // kill whatever process has the number by then.
  daemonPid_ = 0;
}

TEST_F(Bridge, BackgroundCopyRemovesItsPidFileOnSignal) {
  auto [out, st] = run({"--httpsPort=0", "--httpPort=" + std::to_string(freePort()), "--log=" + log_.string(), "daemon"});
  auto status = waitRunning();
  ASSERT_FALSE(status.empty());
  pid_t pid = static_cast<pid_t>(status.at("pid").as_int64());
  daemonPid_ = pid;
  ::kill(pid, SIGTERM);
  bool gone = false;
  // The copy is not a child of this process, so waitpid cannot watch it; the vanishing pid file is
  // the sign that it has shut down.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !fs::exists(app() / "mcpbridge.pid");
    std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_NE(readFile(log_).find("service exit gracefully!"), std::string::npos);
  daemonPid_ = 0;
}

TEST_F(Bridge, PagesConnectOverWsAndWssOfTheProgram) {
  auto key = home_ / "page.key", cert = home_ / "page.crt";
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key.string() +
                    " -out " + cert.string() + " >/dev/null 2>&1";
  // Needs the openssl tool on the PATH; its output is discarded, so a failure shows only as a
  // status other than 0.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<std::string> args{"--httpPort=" + std::to_string(freePort()), "--httpsPort=" + std::to_string(freePort()),
                                "--tlsKey=" + key.string(), "--tlsCert=" + cert.string(), "--log=" + log_.string(),
                                "--checkToken", "--token=pagetoken", "start"};
  children_.push_back(spawn(args, -1));
  auto status = waitRunning();
  ASSERT_FALSE(status.empty()) << readFile(log_);
  auto http = static_cast<unsigned short>(status.at("httpPort").as_int64());
  auto https = static_cast<unsigned short>(status.at("httpsPort").as_int64());
  ASSERT_NE(https, 0);

  // Both paths take pages, over plain and TLS connections. With --checkToken a wrong token gives
  // 401, a missing docid 400, and a foreign Origin 403 even with the right token.
  struct Case {
    bool tls;
    std::string path;
    std::optional<std::string> token, docid;
    std::string origin;
    int status;
  } cases[] = {
      {false, "/", "pagetoken", "d1", "", 101},
      {true, "/ws", "pagetoken", "d2", "", 101},
      {false, "/ws", "other", "d3", "", 401},
      {true, "/ws", "pagetoken", std::nullopt, "", 400},
      {false, "/ws", "pagetoken", "d4", "https://elsewhere.example", 403},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path + (c.tls ? " tls " : " plain ") + c.docid.value_or("-"));
    // A new page for each case, so its connection ends with the round.
    pagedouble::PageDouble p;
    pagedouble::ConnectOptions o;
    o.port = c.tls ? https : http;
    o.tls = c.tls;
    o.path = c.path;
    o.token = c.token;
    o.docid = c.docid;
    o.origin = c.origin;
    EXPECT_EQ(p.connect(o), c.status);
    if (c.status == 101) {
      auto reply = p.command("online", 9);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->raw, R"({"id":9,"cmd":"online","data":"online succ"})");
    }
  }
  auto log = readFile(log_);
  EXPECT_NE(log.find("wss server start succ, addr: 127.0.0.1:" + std::to_string(https)), std::string::npos);
  // The token came in with the flags and with the page connections, and neither may leave it in
  // the log.
  EXPECT_EQ(log.find("pagetoken"), std::string::npos);
}

// A page sends one text frame just over the limit, as a page does that keeps writing while the
// bridge has already refused the frame by its header: it can send it all, and then reads the
// bridge's Close 1009 before the end of the connection.
template <class Stream>
std::pair<boost::system::error_code, std::string> sendOverTheLimit(Stream& s, unsigned short port) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  const std::string upgrade = "GET /ws?Authorization=big&docid=big HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  asio::write(s, asio::buffer(upgrade));
  std::string head;
  asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n");
  // A refused upgrade returns its head without an error, so the caller's comparison fails and
  // prints what the bridge answered.
  if (head.rfind("HTTP/1.1 101", 0) != 0) return {{}, head};
  // 67108865 bytes, one over 64 MiB.
  const std::uint64_t size = (64u << 20) + 1;
  // 0xFF is the mask bit plus 127, which announces a 64-bit length.
  std::string frame{'\x81', '\xFF'};  // a final text frame, masked, 64-bit length; key 0 below
  // Highest byte first: the size becomes 00 00 00 00 04 00 00 01.
  for (int i = 7; i >= 0; --i) frame += static_cast<char>((size >> (8 * i)) & 0xFF);
  // Masking with zeros changes nothing, so the payload can go out as it is and still count as
  // masked.
  frame.append(4, '\0');
  asio::write(s, asio::buffer(frame), ec);
  const std::string chunk(1 << 20, 'x');
  // Sends 64 pieces of 1 MiB and a last one of a single byte, cut by min.
  for (std::uint64_t sent = 0; sent < size && !ec; sent += chunk.size())
    asio::write(s, asio::buffer(chunk.data(), std::min<std::uint64_t>(chunk.size(), size - sent)), ec);
  // A failed write would mean that the bridge broke the connection while the page was still
  // sending, so the page might never read the reason.
  if (ec) return {ec, {}};
  std::string back;
  // Reads to the end of the connection, which shows as an error code even when all went well; the
  // caller decides which codes are right.
  asio::read(s, asio::dynamic_buffer(back), ec);
  return {ec, back};
}

TEST_F(Bridge, APageStillSendingAMessageOverTheLimitReadsWhyItWasClosed) {
  namespace asio = boost::asio;
  auto [cert, key] = mcpbridge::test::makeSelfSignedCert(home_.string());
  startForeground({"--httpPort=" + std::to_string(freePort()), "--httpsPort=" + std::to_string(freePort()),
                   "--tlsKey=" + key, "--tlsCert=" + cert});
  auto status = waitRunning();
  ASSERT_FALSE(status.empty()) << readFile(log_);
  // 0x88 is a final Close frame, 02 its length and 0x03F1 the code 1009, message too big. The
  // whole remaining stream must equal this, so nothing may come before or after it.
  const std::string close1009 = "\x88\x02\x03\xF1";
  asio::io_context io;
  const auto at = [&](const char* name) {
    return asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(status.at(name).as_int64()));
  };
  {
    SCOPED_TRACE("ws");
    asio::ip::tcp::socket s(io);
    s.connect(at("httpPort"));
    auto [ec, back] = sendOverTheLimit(s, at("httpPort").port());
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    EXPECT_EQ(back, close1009);
  }
  {
    SCOPED_TRACE("wss");
    // No peer verification is turned on, so the self-signed certificate is accepted.
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    asio::ssl::stream<asio::ip::tcp::socket> s(io, ctx);
    s.next_layer().connect(at("httpsPort"));
    s.handshake(asio::ssl::stream_base::client);
    auto [ec, back] = sendOverTheLimit(s, at("httpsPort").port());
    // stream_truncated is the TLS layer's word for a connection that ended without its closing
    // message. Either end is accepted as long as the Close frame came first.
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) << ec.message();
    EXPECT_EQ(back, close1009);
  }
}

TEST_F(Bridge, TwoHostFieldsAreRefusedOnEveryListener) {
  auto [cert, key] = mcpbridge::test::makeSelfSignedCert(home_.string());
  startForeground({"--httpPort=" + std::to_string(freePort()), "--mcpPort=" + std::to_string(freePort()),
                   "--httpsPort=" + std::to_string(freePort()), "--tlsKey=" + key, "--tlsCert=" + cert});
  auto status = waitRunning();
  ASSERT_FALSE(status.empty()) << readFile(log_);
  auto port = [&](const char* name) { return static_cast<unsigned short>(status.at(name).as_int64()); };
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto post = [](const std::string& target, const std::string& hosts, const std::string& body) {
    // The length is taken from the body, so the second Host is the only thing wrong with a refused
    // POST.
    return "POST " + target + " HTTP/1.1\r\n" + hosts + "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Both orders are tried, so a check that looked only at the first or only at the last Host would
  // let one of them through.
  const std::string two = "Host: 127.0.0.1\r\nHost: evil.example\r\n";
  const std::string twoEvilFirst = "Host: evil.example\r\nHost: 127.0.0.1\r\n";
  const std::string one = "Host: 127.0.0.1\r\n";
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  struct Case {
    const char* name;
    const char* listener;
    bool tls;
    std::string request;
    int status;
  } cases[] = {
      {"status, two Hosts", "httpPort", false, "GET /api/status HTTP/1.1\r\n" + two + "\r\n", 400},
      {"status, the foreign Host first", "httpPort", false, "GET /api/status HTTP/1.1\r\n" + twoEvilFirst + "\r\n",
       400},
      {"API call, two Hosts", "httpPort", false, post("/api/createPage", two, "{}"), 400},
      {"page upgrade, two Hosts", "httpPort", false, "GET /ws?Authorization=t&docid=d HTTP/1.1\r\n" + two + upgrade,
       400},
      {"status over TLS, two Hosts", "httpsPort", true, "GET /api/status HTTP/1.1\r\n" + two + "\r\n", 400},
      {"MCP, two Hosts", "mcpPort", false, post("/mcp", two, ping), 400},
      // One Host, as every client sends it, is served as before.
      {"status, one Host", "httpPort", false, "GET /api/status HTTP/1.1\r\n" + one + "\r\n", 200},
      {"status over TLS, one Host", "httpsPort", true, "GET /api/status HTTP/1.1\r\n" + one + "\r\n", 200},
      {"MCP, one Host", "mcpPort", false, post("/mcp", one, ping), 200},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent as raw text, since the request must carry the same header twice.
    auto r = mcpbridge::test::rawRequest(port(c.listener), c.request, c.tls);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.body, "more than one Host header\n");
      // The refusal also ends the connection, so no further request is read from it.
      EXPECT_TRUE(r.closed);
    }
  }
  EXPECT_NE(readFile(log_).find("reason:more than one Host header"), std::string::npos);
}

TEST_F(Bridge, PageThatConnectsTheMomentThePortOpensIsServed) {
  int port = freePort();
  startForeground({"--httpPort=" + std::to_string(port)});
  pagedouble::PageDouble page;
  pagedouble::ConnectOptions o;
  // The port as requested, not as reported: waiting for the status first would miss the moment
  // this test is about.
  o.port = static_cast<unsigned short>(port);
  o.token = "tok";
  o.docid = "early-doc";
  // Connects as soon as the port takes connections, while the service is still starting.
  int st = 0;
  // 0 means no connection yet, and any HTTP status ends the loop. With up to 5000 tries 1 ms
  // apart, the first attempt to get through falls within the service's start.
  for (int i = 0; i < 5000 && (st = page.connect(o)) == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(st, 101);
  auto reply = page.command("online", 3);
  ASSERT_TRUE(reply) << readFile(log_);
  EXPECT_EQ(reply->raw, R"({"id":3,"cmd":"online","data":"online succ"})");
  ASSERT_FALSE(waitRunning().empty());
  auto r = mcpbridge::test::httpRequest(static_cast<unsigned short>(port), "GET", "/api/getScreenshot");
  // The page registered during the start must be the one that API calls reach, which its docid in
  // the echoed record shows.
  EXPECT_EQ(r.body, R"({"code":"","type":"getScreenshot","message":"GetScreenshot","documentId":"early-doc"})");
  EXPECT_EQ(page.waitClosed(0ms), -1);
}

TEST_F(Bridge, DaemonTakesRelativePathsFromTheCallersFolder) {
  // Set before the certificate is made and the program started. The background copy works in the
  // data folder, so relative paths must be resolved against the caller's folder before it moves
  // there.
  cwd_ = home_ / "work";
  fs::create_directories(cwd_ / "pair");
  auto [cert, key] = mcpbridge::test::makeSelfSignedCert((cwd_ / "pair").string());
  int https = freePort();
  // --tlsCert is given with its value as a separate argument, so both ways of writing a flag are
  // covered.
  auto [out, st] = run({"--httpPort=" + std::to_string(freePort()), "--httpsPort=" + std::to_string(https),
                        "--log=bridge.log", "--tlsKey=pair/key.pem", "--tlsCert", "pair/cert.pem", "daemon"});
  EXPECT_EQ(out, "");
  EXPECT_EQ(st, 0);
  auto status = waitRunning();
  ASSERT_FALSE(status.empty()) << readFile(cwd_ / "bridge.log") << readFile(app() / "bridge.log");
  daemonPid_ = static_cast<pid_t>(status.at("pid").as_int64());
  auto port = static_cast<unsigned short>(status.at("httpsPort").as_int64());
  ASSERT_GE(port, https);
  // An answer over TLS shows that the certificate and the key were both found through their
  // relative paths.
  EXPECT_EQ(mcpbridge::test::httpsRequest(port, "GET", "/api/status").status, 200);
  // One log, where `start` would have written it.
  EXPECT_NE(readFile(cwd_ / "bridge.log").find("service started success"), std::string::npos);
  // A log here would mean that the name was resolved after the change of folder.
  EXPECT_FALSE(fs::exists(app() / "bridge.log"));
  EXPECT_EQ(run({"stop"}).first, "stop success\n");
  daemonPid_ = 0;
}

}  // namespace
