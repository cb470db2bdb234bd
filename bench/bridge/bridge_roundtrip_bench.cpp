// Round trip through the bridge to a page double against a plain WebSocket echo to the same
// double, at concurrency 1 and 64; then the bridge's memory per request held in flight.
// The bridge's endpoint and registry run in this process on their own thread, as in the service.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bridge_harness.hpp"
#include "global/config.hpp"
#include "page_double.hpp"
#include "service/forward.hpp"
#include "service/ws_client_manager.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using mcpbridge::Cfg;

namespace {

// p50 and p99 are latencies in microseconds; perSec counts finished round trips per second of wall
// time.
struct Figures {
  double p50 = 0, p99 = 0, perSec = 0;
};

// Takes the samples by value because sorting reorders them, and needs at least one. seconds is the
// wall time of the whole run, so with 64 callers perSec is far more than one latency inverted.
Figures summarize(std::vector<double> us, double seconds) {
  std::sort(us.begin(), us.end());
  Figures f;
  // The upper median: 2000 sorted samples give index 1000, with no averaging of the middle two.
  f.p50 = us[us.size() / 2];
  // Nearest rank from integer arithmetic: 20000 samples give index 19800.
  f.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  f.perSec = us.size() / seconds;
  return f;
}

// Payload like a small agent call.
const std::string Payload =
    R"({"code":"<div class=\"card\">hello</div>","type":"agentCreateNode","message":"CreatePage","documentId":"doc"})";

// Bridge path: each of `concurrency` callers forwards, waits for its answer, and goes again.
struct ForwardRun : std::enable_shared_from_this<ForwardRun> {
  // Requests still to be issued after the first one of each caller. No lock guards this state, so
  // issue() and the answers have to run on the bridge's thread.
  int remaining = 0;
  std::vector<double> us;
  std::promise<void> done;
  // Callers that have not retired yet; the last one to retire fulfils done.
  int active = 0;
  void issue() {
    auto t0 = Clock::now();
    // The callback owns a reference to the run, which keeps it alive while answers are
    // outstanding, and carries its own start time. The answer itself is ignored, so an empty one
    // counts as a sample too.
    auto onAnswer = [self = shared_from_this(), t0](std::optional<std::string>) {
      self->us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      // With 2000 requests and 64 callers, 1936 answers each start another request; the last 64
      // only lower active, and done is set once when it reaches 0.
      if (self->remaining > 0) {
        --self->remaining;
        self->issue();
      } else if (--self->active == 0) {
        self->done.set_value();
      }
    };
    mcpbridge::wsManager()->forwardToWsClient("doc", Payload, std::move(onAnswer));
  }
};

Figures bridgeRoundTrip(mcpbridge::testing::BridgeHarness& bridge, int concurrency, int total) {
  auto run = std::make_shared<ForwardRun>();
  // The loop below issues the first `concurrency` requests itself, so they are taken off here.
  // total must not be smaller than concurrency.
  run->remaining = total - concurrency;
  run->active = concurrency;
  run->us.reserve(total);
  auto fut = run->done.get_future();
  auto t0 = Clock::now();
  bridge.call([&] {
    for (int i = 0; i < concurrency; ++i) run->issue();
  });
  // Waiting on the future also orders the last push_back before the read of run->us on this
  // thread.
  fut.get();
  return summarize(run->us, std::chrono::duration<double>(Clock::now() - t0).count());
}

// Plain echo: a bare WebSocket server on the bridge's thread talks to the page double in
// echo mode; same double, same thread, no registry and no log lines.
struct EchoServer {
  // Port 0 lets the system choose a free port; main reads it back from local_endpoint().
  asio::ip::tcp::acceptor acceptor{mcpbridge::ioContext(), {asio::ip::make_address("127.0.0.1"), 0}};
  // Null until accept() has a connection, so send() may not be called before accepted is
  // fulfilled.
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;
  std::promise<void> accepted;
  // Beast allows one outstanding write per stream, so messages wait here while another is going
  // out.
  std::deque<std::string> outbox;
  bool writing = false;
  // Indexed by message id. Neither this nor nextId is reset between runs, which keeps ids and
  // positions in step.
  std::vector<Clock::time_point> sentAt;
  std::vector<double> us;
  int remaining = 0, active = 0, nextId = 0;
  std::promise<void> done;

  // Serves a single connection, then stays on as its read loop: each echo is timed and triggers
  // the next send, like the callback in ForwardRun.
  asio::awaitable<void> accept() {
    auto sock = co_await acceptor.async_accept(asio::use_awaitable);
    ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(sock));
    co_await ws->async_accept(asio::use_awaitable);
    accepted.set_value();
    beast::flat_buffer buf;
    for (;;) {
      // as_tuple returns the error as a value, so a closed connection ends the loop instead of
      // throwing.
      auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Relies on the id coming first in the message: six characters are skipped and stoi stops at
      // the first non-digit, so {"id":42,... gives 42.
      int id = std::stoi(beast::buffers_to_string(buf.data()).substr(6));  // after {"id":
      // async_read appends to the buffer; without this the next parse would find the old message's
      // id again.
      buf.consume(buf.size());
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt[id]).count());
      if (remaining > 0) {
        --remaining;
        send();
      } else if (--active == 0) {
        done.set_value();
      }
    }
  }
  asio::awaitable<void> writer() {
    writing = true;
    while (!outbox.empty()) {
      // Moved into the coroutine frame so the bytes stay put during the write while send() appends
      // to the outbox.
      std::string text = std::move(outbox.front());
      outbox.pop_front();
      co_await ws->async_write(asio::buffer(text), asio::use_awaitable);
    }
    writing = false;
  }
  void send() {
    int id = nextId++;
    // Stamped before encoding and queueing, so both count towards the latency, as they do on the
    // bridge path.
    sentAt.push_back(Clock::now());
    // The very message a forwarded request is.
    std::string text = mcpbridge::encodeMessage({id, "canvasOp", Payload});
    outbox.push_back(std::move(text));
    if (!writing) asio::co_spawn(mcpbridge::ioContext(), writer(), asio::detached);
  }
};

Figures echoRoundTrip(mcpbridge::testing::BridgeHarness& bridge, EchoServer& echo, int concurrency, int total) {
  // A promise yields one future and takes one value, so every run needs a new one.
  echo.done = {};
  auto fut = echo.done.get_future();
  auto t0 = Clock::now();
  bridge.call([&] {
    // Reset on the bridge's thread, where the read loop uses the same fields.
    echo.us.clear();
    echo.us.reserve(total);
    echo.remaining = total - concurrency;
    echo.active = concurrency;
    for (int i = 0; i < concurrency; ++i) echo.send();
  });
  fut.get();
  return summarize(echo.us, std::chrono::duration<double>(Clock::now() - t0).count());
}

// Bytes in allocated chunks for the whole process, so only the difference between two readings
// means anything.
std::size_t heapInUse() { return mallinfo2().uordblks; }

// A caller that forwards and waits like the API's handlers, held until the page answers.
asio::awaitable<void> pendingCaller(const mcpbridge::PageLink& link, std::shared_ptr<int> answered) {
  mcpbridge::McpReqMessage rec;
  rec.Code = "<div>late</div>";
  rec.Type = "agentCreateNode";
  rec.Message = "CreatePage";
  rec.DocumentId = "doc";
  co_await mcpbridge::forwardAndWait(link, rec);
  ++*answered;
}

}  // namespace

int main() {
  // The process id keeps the directories of simultaneous runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("mcpbridge-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  mcpbridge::InitGlobals();
  Cfg.Cmd = "start";
  Cfg.LogFile = (dir / "bridge.log").string();  // the service logs every request and answer
  // Only the variable's presence is tested, so even an empty value skips this call.
  if (!std::getenv("BENCH_LOG_TO_STDERR")) mcpbridge::InitLog();
  const int total = 20000;
  {
    mcpbridge::testing::BridgeHarness bridge;
    pagedouble::PageDouble page;
    pagedouble::ConnectOptions o;
    o.port = bridge.port();
    o.token = "bench";
    o.docid = "doc";
    // 101 is the HTTP status Switching Protocols, a completed WebSocket handshake.
    if (page.connect(o) != 101) return 1;
    page.setDiscardRequests(true);

    pagedouble::PageDouble echoPeer;
    EchoServer echo;
    // Has to be running before connect() below, which needs the server's side of the handshake.
    asio::co_spawn(mcpbridge::ioContext(), echo.accept(), asio::detached);
    pagedouble::ConnectOptions eo;
    eo.port = echo.acceptor.local_endpoint().port();
    // EchoServer checks none of these three values.
    eo.path = "/";
    eo.token = "x";
    eo.docid = "y";
    echoPeer.setEchoAll(true);
    if (echoPeer.connect(eo) != 101) return 1;
    // The client can see its 101 before the server coroutine resumes; waiting here ensures echo.ws
    // is ready for send().
    echo.accepted.get_future().get();

    std::printf("%-28s %12s %10s %10s %12s\n", "round trip", "concurrency", "p50 us", "p99 us", "per second");
    for (int c : {1, 64}) {
      bridgeRoundTrip(bridge, c, 2000);  // warm-up
      echoRoundTrip(bridge, echo, c, 2000);
      auto e = echoRoundTrip(bridge, echo, c, total);
      auto b = bridgeRoundTrip(bridge, c, total);
      std::printf("%-28s %12d %10.1f %10.1f %12.0f\n", "plain WebSocket echo", c, e.p50, e.p99, e.perSec);
      std::printf("%-28s %12d %10.1f %10.1f %12.0f\n", "through the bridge", c, b.p50, b.p99, b.perSec);
      // Above 1 the bridge is slower: 150 us against 100 us prints 1.50.
      std::printf("%-28s %12d %10.2f %10.2f\n", "ratio bridge / echo", c, b.p50 / e.p50, b.p99 / e.p99);
    }

    // Requests in flight against a page that answers late (here: after the measurement).
    const int pending = 10000;
    page.setScript(pagedouble::PageDouble::never());
    // Static because callers may still be suspended with a reference to it when this block ends.
    static mcpbridge::PageLink link;
    link.latestOnline = [] { return std::optional<mcpbridge::PageLink::Page>(); };
    link.forward = [](const std::string& d, std::string t, mcpbridge::PageLink::AnswerCallback cb) {
      mcpbridge::wsManager()->forwardToWsClient(d, std::move(t), std::move(cb));
    };
    auto answered = std::make_shared<int>(0);
    // Read on the bridge's thread, so no handler is halfway through there at that moment.
    std::size_t before = bridge.call([] {
      malloc_trim(0);
      return heapInUse();
    });
    // The count already includes the round trips above, so the wait below is for `pending` more
    // than this.
    auto seen = page.requestCount();
    bridge.call([&] {
      for (int i = 0; i < pending; ++i) asio::co_spawn(mcpbridge::ioContext(), pendingCaller(link, answered), asio::detached);
    });
    while (page.requestCount() < seen + pending) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::size_t after = bridge.call([] { return heapInUse(); });
    std::printf("\nrequests in flight: %d, bridge heap growth %.1f KiB, per pending request %.0f bytes\n", pending,
                (after - before) / 1024.0, double(after - before) / pending);

    // The registry's own share: the entry of each waiting request and its callback.
    before = bridge.call([] { return heapInUse(); });
    // The first batch is still in flight, so both baselines are taken anew and only the second
    // batch is measured.
    seen = page.requestCount();
    bridge.call([&] {
      for (int i = 0; i < pending; ++i)
        mcpbridge::wsManager()->forwardToWsClient("doc", Payload,
                                                  [answered](std::optional<std::string>) { ++*answered; });
    });
    while (page.requestCount() < seen + pending) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    after = bridge.call([] { return heapInUse(); });
    // This batch has no coroutine frame and no McpReqMessage per request; the gap to the figure
    // above is the share of the waiting caller.
    std::printf("of which the registry's entry per request: %.0f bytes\n", double(after - before) / pending);
  }
  // The block has closed, so the harness and both page doubles are destroyed before their
  // directory goes.
  std::filesystem::remove_all(dir);
  return 0;
}
