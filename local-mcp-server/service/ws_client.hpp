#pragma once
// One WebSocket connection of the design page.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "service/common.hpp"

namespace mcpbridge {

// The page's answer, or nullopt when the page left without answering.
using ForwardCallback = std::function<void(std::optional<std::string>)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  virtual ~Client() = default;

  std::string Id;
  std::string Addr;
  AsyncQueue<std::string> SendChan;  // capacity 256
  bool IsClosed = false;
  std::string UserAgent;
  std::int64_t ConnectedAt = 0;
  std::string DocId;
  std::string UserToken;
  // Requests sent to this page that wait for its answer, by request id. No lock: the
  // service runs on one thread and nothing awaits while this map is used.
  std::map<std::int64_t, ForwardCallback> forwardCbs;

  // The Close frame that ends the connection once the texts queued before SendChan was
  // closed are sent (the registry uses it on take-over); without it the frame is empty.
  virtual void setCloseReason(int code, std::string reason) = 0;

 protected:
  explicit Client(asio::any_io_executor ex) : SendChan(ex, 256) {}
};

// Queues a text for the page; waits for room, drops it when the queue is closed.
asio::awaitable<void> sendMessage(std::shared_ptr<Client> c, std::string text);
// The same without a caller that waits: queues at once when there is room, otherwise
// a task waits for room.
void queueMessage(const std::shared_ptr<Client>& c, std::string text);

}  // namespace mcpbridge
