#pragma once
// Runs tests/support/h2_uploads.py: HTTP/2 uploads by python3-h2, whole, or
// stalling part way, or reset, on as many connections as asked. It holds its
// connections open until it is ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fontdock::testing {

class H2Uploads {
 public:
  // `options`: the script's, after the port.
  H2Uploads(std::uint16_t port, const std::vector<std::string>& options) {
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {"/usr/bin/python3", std::string(PROJECT_SOURCE_DIR) + "/tests/support/h2_uploads.py",
                                     std::to_string(port)};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  H2Uploads(const H2Uploads&) = delete;
  H2Uploads& operator=(const H2Uploads&) = delete;
  ~H2Uploads() { end(); }

  // Waits until it has printed `count` lines that begin with `word` ("sent",
  // "reset"); false when it ends first or `limit` passes.
  bool wait_for(std::string_view word, int count, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (lines_beginning(word) < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
    return true;
  }

  // Closes its connections and waits for it to end; everything it printed.
  const std::string& end() {
    if (to_ >= 0) ::close(std::exchange(to_, -1));
    while (from_ >= 0 && read_some(60'000)) {
    }
    if (from_ >= 0) ::close(std::exchange(from_, -1));
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);  // only when it did not end by itself within the wait
      ::waitpid(std::exchange(pid_, -1), nullptr, 0);
    }
    return out_;
  }

  // The number of its last line that begins with `word`, or -1.
  long last_number(std::string_view word) const {
    const std::string key = "\n" + std::string(word) + " ";
    const std::string all = "\n" + out_;
    const auto at = all.rfind(key);
    return at == std::string::npos ? -1 : std::stol(all.substr(at + key.size()));
  }

 private:
  int lines_beginning(std::string_view word) const {
    int n = 0;
    for (std::size_t at = 0; at < out_.size();) {
      auto nl = out_.find('\n', at);
      if (nl == std::string::npos) break;
      n += std::string_view(out_).substr(at, nl - at).starts_with(word);
      at = nl + 1;
    }
    return n;
  }
  // Reads what it printed within `ms`; false at its end or when nothing came.
  bool read_some(int ms) {
    pollfd p{from_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[4096];
    const auto n = ::read(from_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string out_;
};

}  // namespace fontdock::testing
