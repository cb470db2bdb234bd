#pragma once
// Debian's chromium, headless, driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe): it reads commands from its descriptor 3 and
// writes answers to its descriptor 4, each a JSON text ended by a NUL byte.
// Both are one end of a socket pair here, so that a browser gone away fails
// a write instead of raising SIGPIPE.
#include <boost/json.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fontdock::e2e {

class HeadlessChromium {
 public:
  // `dir` is new and empty: the profile and the net log go there. Certificates
  // are not checked: the service's pair is self-signed.
  explicit HeadlessChromium(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_ / "profile");
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    const std::vector<std::string> args = {
        "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--ignore-certificate-errors", "--remote-debugging-pipe", "--user-data-dir=" + (dir_ / "profile").string(),
        "--log-net-log=" + net_log().string(), "about:blank"};
    pid_ = ::fork();
    if (pid_ == 0) {
      // Moved out of the way first: it may sit on 3 or 4.
      int end = ::fcntl(pair[1], F_DUPFD, 10);
      if (end < 0 || ::dup2(end, 3) < 0 || ::dup2(end, 4) < 0) _exit(127);
      std::freopen((dir_ / "output.txt").c_str(), "w", stdout);
      std::freopen((dir_ / "output.txt").c_str(), "a", stderr);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execvp("chromium", argv.data());
      _exit(127);
    }
    ::close(pair[1]);
    fd_ = pair[0];
  }
  ~HeadlessChromium() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens a tab on `url` and waits until its document has loaded; false on failure.
  bool open(const std::string& url) {
    auto target = call("Target.createTarget", {{"url", url}});
    if (!target.is_object() || !target.as_object().contains("targetId")) return false;
    auto attached = call("Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}});
    if (!attached.is_object() || !attached.as_object().contains("sessionId")) return false;
    session_ = boost::json::value_to<std::string>(attached.at("sessionId"));
    const std::string loaded = "location.href === " + boost::json::serialize(boost::json::value(url)) +
                               " && document.readyState === 'complete'";
    for (int i = 0; i < 300; ++i) {
      auto v = evaluate(loaded, 10);
      if (v.is_bool() && v.as_bool()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Runs `expression` in the open tab, waits for the promise it may give and
  // returns the result's value; null when it threw or `timeout_s` passed.
  boost::json::value evaluate(const std::string& expression, int timeout_s) {
    auto r = call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
                  timeout_s);
    if (!r.is_object() || r.as_object().contains("exceptionDetails") || !r.as_object().contains("result")) return nullptr;
    const auto& result = r.at("result").as_object();
    return result.contains("value") ? result.at("value") : boost::json::value();
  }

  // Ends the browser the way a user would, so that it finishes its net log.
  void close() {
    if (pid_ <= 0) return;
    session_.clear();
    call("Browser.close", {});
    for (int i = 0; i < 3000; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // How many events of each of these types (for example
  // "HTTP2_SESSION_RECV_GOAWAY") the net log holds, once the browser is
  // closed; -1 for a type it does not know, or when it cannot be read.
  std::map<std::string, int> net_log_counts(const std::vector<std::string>& event_types) const {
    std::map<std::string, int> counts;
    for (const auto& t : event_types) counts[t] = -1;
    std::ifstream in(net_log());
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    auto log = boost::json::parse(text.str(), ec);
    if (ec || !log.is_object()) return counts;
    std::map<std::int64_t, int*> by_id;
    const auto& known = log.at("constants").at("logEventTypes").as_object();
    for (auto& [name, n] : counts)
      if (const auto* id = known.if_contains(name)) {
        n = 0;
        by_id[id->to_number<std::int64_t>()] = &n;
      }
    for (const auto& e : log.at("events").as_array())
      if (auto it = by_id.find(e.at("type").to_number<std::int64_t>()); it != by_id.end()) ++*it->second;
    return counts;
  }

  std::filesystem::path net_log() const { return dir_ / "netlog.json"; }
  std::string output() const {
    std::ifstream in(dir_ / "output.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  // Sends one command and waits for its answer's result; null on an error or
  // when the browser is gone.
  boost::json::value call(const std::string& method, boost::json::object params, int timeout_s = 30) {
    boost::json::object command{{"id", ++last_id_}, {"method", method}, {"params", std::move(params)}};
    if (!session_.empty()) command["sessionId"] = session_;
    std::string text = boost::json::serialize(command);
    text.push_back('\0');
    for (std::size_t off = 0; off < text.size();) {
      auto n = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return nullptr;
      off += static_cast<std::size_t>(n);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
      for (auto end = in_.find('\0'); end != std::string::npos; end = in_.find('\0')) {
        boost::system::error_code ec;
        auto message = boost::json::parse(std::string_view(in_).substr(0, end), ec);
        in_.erase(0, end + 1);
        // Events carry no id.
        if (ec || !message.is_object() || !message.as_object().contains("id") || message.at("id") != last_id_) continue;
        const auto& m = message.as_object();
        return m.contains("result") ? m.at("result") : boost::json::value();
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[64 * 1024];
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return nullptr;
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::int64_t last_id_ = 0;
  std::string session_;
  std::string in_;
};

}  // namespace fontdock::e2e
