#pragma once
// A stand-in for the design page: a WebSocket client that connects to the bridge with a
// token and a document id, goes online and answers "canvasOp" requests as scripted.
// It runs on its own thread; every method may be called from the test thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pagedouble {

struct Frame {
  std::int64_t id = 0;  // from the JSON message, 0 when absent or not JSON
  std::string cmd;
  std::string data;
  std::string raw;  // the text as received
};

// One answer the page sends for a request.
struct Reply {
  std::int64_t id = 0;
  std::string data;
  std::chrono::milliseconds delay{0};
};

struct ConnectOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string path = "/ws";
  std::optional<std::string> token;  // query parameter "Authorization"
  std::optional<std::string> docid;  // query parameter "docid"
  std::string origin;                // Origin header, none when empty
  std::string headerToken;           // Authorization header, none when empty
  bool tls = false;
};

class PageDouble {
 public:
  // Default script: one reply per request, same id, the request's data echoed back.
  using Script = std::function<std::vector<Reply>(const Frame& request)>;

  PageDouble();
  ~PageDouble();
  PageDouble(const PageDouble&) = delete;
  PageDouble& operator=(const PageDouble&) = delete;

  // 101 when the upgrade succeeded, else the HTTP status of the refusal (0: no answer).
  int connect(const ConnectOptions& o);
  // The body of the refused upgrade.
  std::string refusalBody() const;

  void setScript(Script s);
  static Script echo();
  static Script delayed(std::chrono::milliseconds d);
  static Script never();
  static Script twice();
  static Script unknownId(std::int64_t offset);
  // Counts requests without keeping them (long benchmark runs).
  void setDiscardRequests(bool on);

  // Sends {"id":id,"cmd":cmd} and waits for the bridge's reply with that cmd.
  std::optional<Frame> command(const std::string& cmd, std::int64_t id = 1,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool online() { return command("online").has_value(); }
  bool offline() { return command("offline").has_value(); }

  void sendText(std::string text);
  void sendBinary(std::string bytes);
  // Sends an answer for any id.
  void answer(std::int64_t id, std::string data);

  // Next text that is not a canvasOp request (replies and bare texts), in arrival order.
  std::optional<Frame> nextText(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until `n` canvasOp requests have arrived; returns all of them.
  std::vector<Frame> waitRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::size_t requestCount() const;

  // Waits until the bridge ended the connection; the close code it sent (0: none, -1: still open).
  int waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The reason of the bridge's Close frame, once closed.
  std::string closeReason() const;
  // Ends the connection with a Close frame of this code, or without one when code is 0.
  void close(int code);

  // Answers every text frame with its own id, cmd and data instead of following the
  // script: a plain WebSocket echo peer (for benchmarks against a bare echo server).
  void setEchoAll(bool on);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pagedouble
