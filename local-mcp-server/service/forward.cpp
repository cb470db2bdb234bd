#include "service/forward.hpp"

#include <memory>

#include "global/config.hpp"
#include "service/ws_client_manager.hpp"

namespace mcpbridge {

PageLink registryPageLink() {
  PageLink link;
  link.latestOnline = []() -> std::optional<PageLink::Page> {
    WsManager* m = wsManager();
    if (!m) return std::nullopt;
    auto c = m->GetLatestOnlineClient();
    if (!c) return std::nullopt;
    return PageLink::Page{c->Id, c->DocId};
  };
  link.forward = [](const std::string& docid, std::string text, std::function<void(std::string)> cb) {
    if (WsManager* m = wsManager()) m->forwardToWsClient(docid, std::move(text), std::move(cb));
    else cb(std::string(NoOnlinePageAnswer));
  };
  link.timeout = std::chrono::seconds(Cfg.ForwardReqTimeoutSec);
  return link;
}

std::string routeDocumentId(const PageLink& link, McpReqMessage& rec) {
  if (rec.DocumentId.empty() && link.latestOnline) {
    if (auto p = link.latestOnline()) {
      rec.DocumentId = p->DocId;
      MLOG("using latest online client. latest_client:{}, documentId:{}", p->Id, p->DocId);
    }
  }
  return rec.DocumentId;
}

asio::awaitable<std::optional<std::string>> forwardAndWait(const PageLink& link, McpReqMessage& rec) {
  std::string docId = routeDocumentId(link, rec);
  std::string text = rec.toJson();
  auto ex = co_await asio::this_coro::executor;
  // The answer slot: holds one answer; a late answer lands in an abandoned slot.
  struct Slot {
    explicit Slot(asio::any_io_executor e) : timer(e) {}
    std::optional<std::string> answer;
    asio::steady_timer timer;
  };
  auto slot = std::make_shared<Slot>(ex);
  link.forward(docId, std::move(text), [slot, ex](std::string answer) {
    // The registry may call from anywhere; the slot is only touched on our executor.
    asio::post(ex, [slot, a = std::move(answer)]() mutable {
      if (slot->answer) return;
      slot->answer = std::move(a);
      slot->timer.cancel();
    });
  });
  if (!slot->answer) {
    slot->timer.expires_after(link.timeout);
    boost::system::error_code ec;
    co_await slot->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return std::move(slot->answer);
}

}  // namespace mcpbridge
