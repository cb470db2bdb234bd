#pragma once
// Runs the bridge's API server or MCP endpoint on a loopback port in a thread of its
// own, with a scripted page behind it, and talks to it with a plain HTTP client.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/forward.hpp"
#include "service/http_listener.hpp"

namespace mcpbridge::test {

struct HttpReply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  bool closed = false;                         // rawRequest: the server ended the connection after it
};

// One request on a new connection. Headers without a Host get "127.0.0.1:port".
HttpReply httpRequest(unsigned short port, const std::string& method, const std::string& target,
                      const std::string& body = {}, const std::map<std::string, std::string>& headers = {});

// The same over TLS (any server certificate is accepted).
HttpReply httpsRequest(unsigned short port, const std::string& method, const std::string& target,
                       const std::string& body = {});

// Sends `text` as it is, over TLS when asked (any server certificate is accepted), for
// requests no client library writes; reads one answer.
HttpReply rawRequest(unsigned short port, const std::string& text, bool tls = false);

// A self-signed certificate and key for 127.0.0.1 in dir (made with the openssl command).
std::pair<std::string, std::string> makeSelfSignedCert(const std::string& dir);

// A page for the forwarding layer: records every request text and answers through
// `answer` (nullopt: never answers). Online with document "doc-1" unless `online` is false.
class ScriptedPage {
 public:
  std::function<std::optional<std::string>(const std::string& record)> answer =
      [](const std::string&) { return std::optional<std::string>(R"({"ok":true})"); };
  bool online = true;
  std::string docId = "doc-1";

  PageLink link(std::chrono::milliseconds timeout = std::chrono::seconds(120));
  std::vector<std::string> records() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> records_;
  std::vector<std::string> docIds_;
};

// Serves a listener handler on 127.0.0.1 with an ephemeral port.
class ServerThread {
 public:
  using MakeHandler = std::function<HttpListener::Handler(asio::any_io_executor)>;
  explicit ServerThread(MakeHandler make, std::string tlsCert = {}, std::string tlsKey = {});
  ~ServerThread();
  unsigned short port() const { return port_; }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  std::unique_ptr<HttpListener> listener_;
  std::thread thread_;
  unsigned short port_ = 0;
};

// Runs the official MCP SDK client (mcp-client/client.mjs) against the endpoint on
// port and returns what it printed: one JSON object.
std::string runSdkClient(unsigned short port);

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& p);

// Replaces "timestamp":<digits> by "timestamp":0 after checking it is within a minute of now.
std::string zeroTimestamp(const std::string& body);

}  // namespace mcpbridge::test
