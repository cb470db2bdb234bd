/*
 * Tracks connected pages in groups by token and matches forwarded requests with their answers.
 * Connections enter and leave as events on one queue, which Start takes in turn; a page's own
 * online and offline messages and its answers come in by direct call, outside that queue.
 * Registering a page also puts it online and ends the other connections of its group. Each client
 * carries the callbacks of its unanswered requests, so either its answer or its removal settles
 * them.
 */
#include "service/ws_client_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "global/config.hpp"

namespace mcpbridge {

namespace {
std::unique_ptr<WsManager> manager;
}

WsManager* wsManager() { return manager.get(); }
void setWsManager(std::unique_ptr<WsManager> m) { manager = std::move(m); }

WsManager::WsManager() : Events(ioContext().get_executor(), 512) {}

asio::awaitable<void> WsManager::Start() {
  while (auto ev = co_await Events.pop()) {
    if (ev->op == Op::Register) handleRegister(ev->client);
    else handleUnregister(ev->client);
  }
}

void WsManager::stop() { Events.close(); }

void WsManager::handleRegister(const std::shared_ptr<Client>& c) {
  UserClients[c->UserToken].clients[c->Id] = c;
  MLOG("ws client connected, id:{}, token:{}", c->Id, maskToken(c->UserToken));
  onClientOnline(c);
}

// Callers pass a client that is still in g.clients. It stops being the online one before its
// callbacks run, so a callback that forwards again is not given this client.
void WsManager::removeLocked(UserClientsInfo& g, const std::shared_ptr<Client>& c) {
  if (g.onlineClient == c) {
    g.onlineClient.reset();
    MLOG("set ws client offline. client:{}", c->Id);
  }
  g.clients.erase(c->Id);
  c->IsClosed = true;
  c->SendChan.close();
  MLOG("ws client disconnected, id:{}, token:{}", c->Id, maskToken(c->UserToken));
  // Nobody will answer what this page was asked, so its callers end their wait now as
  // timed out. Not "no online page": the page got the request and may have acted on it.
  auto pending = std::move(c->forwardCbs);
  // A moved-from container has no promised content, hence the clear. The loop runs over the local
  // one, so a callback that touches forwardCbs does not disturb it.
  c->forwardCbs.clear();
  for (auto& [id, cb] : pending) cb(std::nullopt);
}

// A replaced page was already removed by onClientOnline, yet its receive loop still queues an
// unregister when it ends; the checks on Id and pointer make that second removal do nothing.
void WsManager::handleUnregister(const std::shared_ptr<Client>& c) {
  auto it = UserClients.find(c->UserToken);
  if (it == UserClients.end()) return;
  auto found = it->second.clients.find(c->Id);
  if (found == it->second.clients.end() || found->second != c) return;
  removeLocked(it->second, c);
}

void WsManager::onClientOnline(const std::shared_ptr<Client>& c) {
  auto it = UserClients.find(c->UserToken);
  if (it == UserClients.end()) {
    MLOG("not find userToken:{}", maskToken(c->UserToken));
    return;
  }
  auto& g = it->second;
  auto found = g.clients.find(c->Id);
  if (found == g.clients.end() || found->second != c) return;
  g.onlineClient = c;
  MLOG("set ws client online. client:{}", c->Id);
  // The newest page of a token takes over: every other connection of the group goes.
  std::vector<std::shared_ptr<Client>> others;
  // Gathered first because removeLocked erases from g.clients, which would invalidate this loop's
  // iterator.
  for (auto& [id, other] : g.clients)
    if (other != c) others.push_back(other);
  // Each is told why, so that it does not take the end for a dropped network and connect again.
  for (auto& other : others) {
    removeLocked(g, other);
    other->setCloseReason(1000, "replaced by a newer page");
  }
}

void WsManager::onClientOffline(const std::shared_ptr<Client>& c) {
  auto it = UserClients.find(c->UserToken);
  if (it == UserClients.end()) {
    MLOG("not find userToken:{}", maskToken(c->UserToken));
    return;
  }
  if (it->second.onlineClient == c) {
    it->second.onlineClient.reset();
    MLOG("set ws client offline. client:{}", c->Id);
  }
}

std::shared_ptr<Client> WsManager::GetOnlineClientByDocid(const std::string& docid) const {
  for (auto& [token, g] : UserClients)
    if (g.onlineClient && g.onlineClient->DocId == docid) return g.onlineClient;
  return nullptr;
}

// The greatest ConnectedAt wins; on a tie the first in token order stays, and with no page online
// the result is null.
std::shared_ptr<Client> WsManager::GetLatestOnlineClient() const {
  std::shared_ptr<Client> best;
  for (auto& [token, g] : UserClients)
    if (g.onlineClient && (!best || g.onlineClient->ConnectedAt > best->ConnectedAt)) best = g.onlineClient;
  return best;
}

int WsManager::getWsClientNum() const {
  std::size_t n = 0;
  for (auto& [token, g] : UserClients) n += g.clients.size();
  return static_cast<int>(n);
}

// Ids grow strictly even when the clock repeats or steps back: with last at 1000, a now of 1000 or
// 990 gives 1001, and a now of 1005 gives 1005.
std::int64_t genReqId() {
  static std::int64_t last = 0;
  std::int64_t now = nowMicros();
  last = now > last ? now : last + 1;
  return last;
}

void WsManager::forwardToWsClient(const std::string& docid, std::string text, ForwardCallback cb) {
  auto c = GetOnlineClientByDocid(docid);
  if (!c) {
    cb(std::string(NoOnlinePageAnswer));
    return;
  }
  std::int64_t id = genReqId();
  // Entered before sending, so the answer always finds its entry.
  c->forwardCbs.emplace(id, std::move(cb));
  queueMessage(c, encodeMessage({id, "canvasOp", std::move(text)}));
}

void WsManager::onForwardResp(const std::shared_ptr<Client>& c, std::int64_t id, std::string answer) {
  auto it = c->forwardCbs.find(id);
  if (it == c->forwardCbs.end()) {
    MLOG("can not find forwardCb. msgId:{}", id);
    return;
  }
  auto cb = std::move(it->second);
  // Erased before the call, so a repeated answer with this id finds no entry and the callback runs
  // once.
  c->forwardCbs.erase(it);
  cb(std::move(answer));
}

}  // namespace mcpbridge
