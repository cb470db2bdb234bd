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
  link.forward = [](const std::string& docid, std::string text, PageLink::AnswerCallback cb) {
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

namespace {

using Clock = std::chrono::steady_clock;
using Resume = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

class WaitService;

// One request waiting for its answer: the answer slot and the waiting coroutine, linked
// into its context's deadline list while it waits.
struct Waiter {
  WaitService* home = nullptr;
  bool waiting = false;
  std::optional<std::string> answer;
  std::optional<Resume> resume;
  Clock::time_point deadline;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

// The waits of one execution context: a list ordered by deadline and one timer set to the
// earliest, instead of a timer per request. Deadlines mostly come in order, so adding is O(1).
class WaitService : public asio::execution_context::service {
 public:
  using key_type = WaitService;
  static inline asio::execution_context::id id;
  explicit WaitService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(Waiter& w, const asio::any_io_executor& ex) {
    if (!timer_) {
      ex_ = ex;
      timer_.emplace(ex);
    }
    w.home = this;
    w.waiting = true;
    Waiter* after = tail_;
    while (after && after->deadline > w.deadline) after = after->prev;
    w.prev = after;
    w.next = after ? after->next : head_;
    (w.next ? w.next->prev : tail_) = &w;
    (after ? after->next : head_) = &w;
    if (head_ == &w) arm();
  }

  // Ends w's wait with what came for it (nullopt: the page left without answering).
  void finish(Waiter& w, std::optional<std::string> answer) {
    w.answer = std::move(answer);
    endWait(w);
  }

  // Ends w's wait (with its slot still empty: a time-out) and resumes its coroutine through a post.
  void endWait(Waiter& w) {
    unlink(w);
    if (w.resume) {
      Resume r = std::move(*w.resume);
      w.resume.reset();
      asio::post(std::move(r));
    }
  }

  bool onThisThread() const {
    auto* io = ex_.target<asio::io_context::executor_type>();
    return io && io->running_in_this_thread();
  }
  const asio::any_io_executor& executor() const { return ex_; }

 private:
  void unlink(Waiter& w) {
    (w.prev ? w.prev->next : head_) = w.next;
    (w.next ? w.next->prev : tail_) = w.prev;
    w.prev = w.next = nullptr;
    w.waiting = false;
  }

  void arm() {
    if (!head_) return;
    if (armed_ && armedAt_ <= head_->deadline) return;
    armed_ = true;
    armedAt_ = head_->deadline;
    timer_->expires_at(armedAt_);  // cancels an earlier wait, which then returns at once
    timer_->async_wait([this](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      armed_ = false;
      auto now = Clock::now();
      while (head_ && head_->deadline <= now) endWait(*head_);
      arm();
    });
  }

  void shutdown() override {
    // Coroutines still waiting end with their context.
    while (head_) {
      Waiter& w = *head_;
      unlink(w);
      std::optional<Resume> r = std::move(w.resume);
      w.resume.reset();
    }
    timer_.reset();
  }

  asio::any_io_executor ex_;  // set once, before any answer can come
  std::optional<asio::steady_timer> timer_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  bool armed_ = false;
  Clock::time_point armedAt_;
};

}  // namespace

namespace {

// Everything before the wait, kept out of the coroutine's frame, which lives as long as
// the request waits.
std::shared_ptr<Waiter> startForward(const PageLink& link, McpReqMessage& rec, const asio::any_io_executor& ex) {
  auto& svc = asio::use_service<WaitService>(asio::query(ex, asio::execution::context));
  auto w = std::make_shared<Waiter>();
  w->deadline = Clock::now() + link.timeout;
  svc.add(*w, ex);
  std::string docId = routeDocumentId(link, rec);
  std::string text = rec.toJson();
  // Sent: the bulky parts of the record are not needed while the request waits.
  std::string().swap(rec.Code);
  json::object().swap(rec.Options);
  json::array().swap(rec.Operations);
  json::array().swap(rec.Variables);
  link.forward(docId, std::move(text), [w](std::optional<std::string> answer) {
    // Only the first answer of a request still waiting counts. The registry answers on the
    // service's thread; anyone else hands the answer over through a post.
    WaitService* s = w->home;
    if (s->onThisThread()) {
      if (w->waiting) s->finish(*w, std::move(answer));
      return;
    }
    asio::post(s->executor(), [w, a = std::move(answer)]() mutable {
      if (w->waiting) w->home->finish(*w, std::move(a));
    });
  });
  return w;
}

}  // namespace

asio::awaitable<std::optional<std::string>> forwardAndWait(const PageLink& link, McpReqMessage& rec) {
  auto ex = co_await asio::this_coro::executor;
  auto w = startForward(link, rec, ex);
  if (w->waiting) {
    // Named, not a temporary inside the co_await (GCC 12 may destroy such a temporary twice).
    auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [p = w.get()](Resume r) {
          if (p->waiting) p->resume.emplace(std::move(r));
          else asio::post(std::move(r));
        },
        asio::use_awaitable);
    co_await std::move(wait);
  }
  co_return std::move(w->answer);
}

}  // namespace mcpbridge
