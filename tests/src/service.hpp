#pragma once
// Starts the real fontdock binary in a temporary data root and talks to it
// with real clients.
#include "tests/support/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fontdock::e2e {

namespace fs = std::filesystem;
using fontdock::testing::sh;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A query value: every byte but letters, digits and "/-_." percent-encoded.
inline std::string url_encode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A memory figure of /proc/<pid>/status ("VmRSS", "VmHWM") in KiB.
inline long proc_kib(pid_t pid, const std::string& field) {
  auto status = read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find(field + ":");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 1));
}

// One data root: <root>/bin is the working directory, <root>/mac the stand-in
// Mac root whose console user is "alice", <root>/ssl the TLS pair.
class Service {
 public:
  Service() {
    static int n = 0;
    root_ = fs::temp_directory_path() / ("fontdock-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(root_);
    workdir_ = root_ / "bin";
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "tools");
    fs::create_directories(mac_home());
    // Stand-in for the console-user query of the Mac.
    write_file(root_ / "tools" / "scutil", "#!/bin/sh\ncat >/dev/null\necho '  Name : alice'\n");
    fs::permissions(root_ / "tools" / "scutil", fs::perms::owner_all);
    env_["FONTDOCK_MAC_ROOT"] = (root_ / "mac").string();
    env_["PATH"] = (root_ / "tools").string() + ":" + std::getenv("PATH");
    env_["NO_COLOR"] = "1";
    auto ports = fontdock::testing::free_ports(2);
    http_port = ports[0];
    https_port = ports[1];
  }
  ~Service() {
    stop();
    fs::remove_all(root_);
  }

  // Self-signed pair for localhost, 127.0.0.1 and `name`, at the default place;
  // `key` is what openssl's -newkey takes.
  void make_tls(const std::string& name = "fontdock.test",
                const std::string& key = "ec -pkeyopt ec_paramgen_curve:prime256v1") {
    fs::create_directories(root_ / "ssl");
    auto r = sh("openssl req -x509 -newkey " + key + " -nodes -days 30"
                " -subj /CN=" + name + " -addext subjectAltName=DNS:localhost,DNS:" + name +
                ",IP:127.0.0.1 -keyout " + quote((root_ / "ssl/fontdock.key").string()) + " -out " +
                quote((root_ / "ssl/fontdock.crt").string()) + " 2>/dev/null");
    ASSERT_EQ(r.status, 0);
  }

  // Runs fontdock to its end with these arguments; returns its exit status.
  int run_to_end(const std::vector<std::string>& args, int timeout_s = 20) {
    start_process(args);
    return wait_exit(timeout_s);
  }

  // Starts fontdock and waits until both servers answer. On the fixture's own
  // ports, a port that another test took meanwhile means new ports and a retry.
  void start(std::vector<std::string> args = {}) {
    bool own_ports = args.empty();
    if (!fs::exists(root_ / "ssl")) make_tls();
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (own_ports) args = {"-p", std::to_string(http_port), "-s", std::to_string(https_port)};
      fs::remove(workdir_.parent_path() / "app.log");
      start_process(args);
      if (wait_until_serving()) return;
      bool taken = log().find("Address already in use") != std::string::npos;
      stop();
      if (!own_ports || !taken) break;
      auto ports = fontdock::testing::free_ports(2);
      http_port = ports[0];
      https_port = ports[1];
    }
    FAIL() << "fontdock did not start\n" << log();
  }

  // Starts fontdock as start() does, with `soft` as its soft limit of open files.
  void start_with_open_files(rlim_t soft) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit ours = limit;
    limit.rlim_cur = soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    start();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &ours), 0);
  }

  // Starts fontdock on the fixture's ports and returns at once, before they open.
  void launch() {
    if (!fs::exists(root_ / "ssl")) make_tls();
    fs::remove(workdir_.parent_path() / "app.log");
    start_process({"-p", std::to_string(http_port), "-s", std::to_string(https_port)});
  }

  // Waits for the running service to end by itself; its exit status, or -1
  // (and the service is killed) when it does not end in time.
  int wait_exit(int timeout_s = 20) {
    for (int i = 0; i < timeout_s * 100 && pid_ > 0; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return -1;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string http(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(http_port) + path; }
  std::string https(const std::string& path = "") const { return "https://127.0.0.1:" + std::to_string(https_port) + path; }

  // curl with its options; returns the status line, headers and body as curl -i shows them.
  std::string curl(const std::string& options) const { return sh("curl -s -i " + options).out; }
  // Just the status code.
  std::string code(const std::string& options) const {
    return sh("curl -s -o /dev/null -w '%{http_code}' " + options).out;
  }

  std::string log() const { return read_file(workdir_.parent_path() / "app.log"); }
  std::string out() const { return read_file(root_ / "stdout.txt"); }
  std::string err() const { return read_file(root_ / "stderr.txt"); }
  const fs::path& root() const { return root_; }
  pid_t pid() const { return pid_; }
  fs::path workdir() const { return workdir_; }
  // Another working directory (the data root is its parent); the TLS pair stays in <root>/ssl.
  void set_workdir(const fs::path& dir) {
    workdir_ = dir;
    fs::create_directories(dir);
    env_["FONTDOCK_TLS_CERT"] = (root_ / "ssl/fontdock.crt").string();
    env_["FONTDOCK_TLS_KEY"] = (root_ / "ssl/fontdock.key").string();
  }
  fs::path mac_home() const { return root_ / "mac" / "Users" / "alice"; }
  void setenv(const std::string& k, const std::string& v) { env_[k] = v; }
  // Runs fontdock through a command that ends by executing it in place
  // (`unshare -Ur`, say), so that pid() stays fontdock's.
  void wrap(std::vector<std::string> command) { wrapper_ = std::move(command); }
  void unsetenv(const std::string& k) { env_.erase(k); unset_.push_back(k); }

  std::uint16_t http_port = 0;
  std::uint16_t https_port = 0;

 private:
  void start_process(const std::vector<std::string>& args) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(workdir().c_str()) != 0) _exit(127);
      for (const auto& k : unset_) ::unsetenv(k.c_str());
      for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
      std::freopen((root_ / "stdout.txt").c_str(), "w", stdout);
      std::freopen((root_ / "stderr.txt").c_str(), "w", stderr);
      std::vector<char*> argv;
      for (const auto& w : wrapper_) argv.push_back(const_cast<char*>(w.c_str()));
      argv.push_back(const_cast<char*>(FONTDOCK_BIN));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      _exit(127);
    }
  }

  // Both listening lines written, no failure, both ports answer, process alive.
  // Bounded by the clock, not by rounds: on a loaded machine one round of
  // checks can take far longer than its pause.
  bool wait_until_serving() {
    const std::string https_line = "listening https on 127.0.0.1:" + std::to_string(https_port);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      auto text = log();
      if (text.find("Failed to start") != std::string::npos) return false;
      if (text.find(https_line) != std::string::npos &&
          sh("curl -s -o /dev/null " + http("/") + " && curl -sk -o /dev/null " + https("/")).status == 0 &&
          log().find("Failed to start") == std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path root_;
  fs::path workdir_;
  pid_t pid_ = -1;
  std::map<std::string, std::string> env_;
  std::vector<std::string> unset_;
  std::vector<std::string> wrapper_;
};

}  // namespace fontdock::e2e
