#pragma once
// Registry of page connections: one group per page token, at most one online page each,
// and the forwarding of agent requests to the page that holds a document.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "service/ws_client.hpp"

namespace mcpbridge {

struct UserClientsInfo {
  std::map<std::string, std::shared_ptr<Client>> clients;
  std::shared_ptr<Client> onlineClient;
};

class WsManager {
 public:
  enum class Op { Register, Unregister };
  struct Event {
    Op op;
    std::shared_ptr<Client> client;
  };

  WsManager();

  // Registrations and removals share one queue so they are handled in the order they
  // happened (a page that connects and closes at once never stays online).
  AsyncQueue<Event> Events;  // capacity 512: room for the two queues of 256
  std::map<std::string, UserClientsInfo> UserClients;

  asio::awaitable<void> Start();  // the registry task; returns after stop()
  void stop();

  void onClientOnline(const std::shared_ptr<Client>& c);
  void onClientOffline(const std::shared_ptr<Client>& c);
  std::shared_ptr<Client> GetOnlineClientByDocid(const std::string& docid) const;
  std::shared_ptr<Client> GetLatestOnlineClient() const;
  int getWsClientNum() const;

  // Sends `text` as a canvasOp request to the online page of docid. `cb` gets the answer
  // exactly once: the page's answer; NoOnlinePageAnswer at once, possibly inline, when no
  // page holds the document; nullopt when the page's connection ends first.
  // A late answer after the caller stopped waiting goes to a callback nobody reads.
  void forwardToWsClient(const std::string& docid, std::string text, ForwardCallback cb);
  void onForwardResp(const std::shared_ptr<Client>& c, std::int64_t id, std::string answer);

 private:
  void handleRegister(const std::shared_ptr<Client>& c);
  void handleUnregister(const std::shared_ptr<Client>& c);
  void removeLocked(UserClientsInfo& g, const std::shared_ptr<Client>& c);
};

// The process registry; null before startWsRegistry.
WsManager* wsManager();
void setWsManager(std::unique_ptr<WsManager> m);

std::int64_t genReqId();

}  // namespace mcpbridge
