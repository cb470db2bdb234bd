#pragma once
// Runs tests/support/manager_doubles.py (stand-ins of DodivUzad and ifonts)
// and gives tests their own network namespace for the managers' fixed ports.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/own_network.hpp"
#include "tests/support/process.hpp"

namespace fontdock::testing {

#define FONTDOCK_OWN_NETWORK_OR_SKIP()                                               \
  do {                                                                               \
    if (!::fontdock::testing::enter_own_network_namespace())                         \
      GTEST_SKIP() << "needs its own network namespace for the managers' fixed ports"; \
  } while (0)

inline std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string json_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

class ManagerDoubles {
 public:
  explicit ManagerDoubles(const std::filesystem::path& dir) : dir_(dir) { std::filesystem::create_directories(dir_); }
  ~ManagerDoubles() { stop(); }
  ManagerDoubles(const ManagerDoubles&) = delete;
  ManagerDoubles& operator=(const ManagerDoubles&) = delete;

  // A self-signed pair for 127.0.0.1, made now; returns {cert, key}.
  std::pair<std::string, std::string> make_certificate() {
    std::string cert = (dir_ / "double.crt").string(), key = (dir_ / "double.key").string();
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=dodivuzad.test"
       " -keyout " + key + " -out " + cert + " 2>/dev/null");
    return {cert, key};
  }

  // Starts the doubles with a scenario (JSON text) and waits until they listen.
  bool start(const std::string& scenario) {
    stop();
    ++runs_;
    std::string file = (dir_ / ("scenario" + std::to_string(runs_) + ".json")).string();
    ready_ = (dir_ / ("ready" + std::to_string(runs_))).string();
    std::ofstream(file) << scenario;
    std::filesystem::remove(ready_);
    std::filesystem::remove(ready_ + ".log");
    std::string script = std::string(PROJECT_SOURCE_DIR) + "/tests/support/manager_doubles.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/python3", "python3", script.c_str(), file.c_str(), ready_.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
      if (std::filesystem::exists(ready_)) return true;
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Starts a scenario on a port drawn at random, drawing again when another
  // test took the port meanwhile; the port, or 0 when the doubles never came up.
  template <class Scenario>
  std::uint16_t start_on_free_port(const Scenario& scenario_for_port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto port = free_port();
      if (start(scenario_for_port(port))) return port;
    }
    return 0;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // What the doubles received, one JSON object per line.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(ready_ + ".log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::size_t count(std::string_view kind) const {
    std::size_t n = 0;
    for (const auto& l : log())
      if (l.find("\"kind\": \"" + std::string(kind) + "\"") != std::string::npos) ++n;
    return n;
  }

 private:
  std::filesystem::path dir_;
  std::string ready_;
  pid_t pid_ = -1;
  int runs_ = 0;
};

}  // namespace fontdock::testing
