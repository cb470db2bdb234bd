#pragma once
// A command run on a terminal of its own, as a person runs it: what it prints is what the
// terminal shows, and Ctrl-C is typed on the terminal, which signals its whole foreground
// process group.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fontdock::testing {

class Terminal {
 public:
  // argv[0] is looked up on PATH; env overrides or adds variables of this process's environment.
  explicit Terminal(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string var = *e;
      if (!env.count(var.substr(0, var.find('=')))) vars.push_back(var);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
  }
  // What still runs is asked to end first, so that a script can end what it started.
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      if (wait(std::chrono::seconds(10)) < 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Reads what the terminal shows until it holds `text` (true), the time is up or nothing
  // holds the terminal any more.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (shown_.find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || (!read(static_cast<int>(left.count())) && hungUp_)) return false;
    }
    return true;
  }

  // Everything the terminal has shown so far.
  const std::string& shown() {
    while (read(0)) {
    }
    return shown_;
  }

  void ctrlC() { (void)!::write(master_, "\x03", 1); }

  // The command's process id while it runs, else -1.
  pid_t pid() const { return pid_; }

  // Waits for the command to end: its exit status, 128 + the signal that ended it, or -1 when
  // it still runs after timeout.
  int wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        shown();
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      read(20);
    }
    return -1;
  }

 private:
  // One read of what is shown, waiting up to ms; false when nothing came.
  bool read(int ms) {
    pollfd p{master_, POLLIN, 0};
    int ready = ::poll(&p, 1, ms);
    ssize_t n = 0;
    char buf[4096];
    if (ready > 0 && (p.revents & POLLIN)) n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
      shown_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    hungUp_ = ready > 0;  // readable or hung up, but nothing to read: the last holder has closed it
    if (hungUp_ && ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
    return false;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string shown_;
  bool hungUp_ = false;
};

}  // namespace fontdock::testing
