/*
 * Runs the page endpoint inside the test process on one background thread that drives the shared
 * io context. A connection passes from the accept loop to a session, which reads the upgrade
 * request, answers a refusal itself or hands the socket to the connection handler. The constructor
 * sets everything up before the thread starts, and the destructor shuts down on that thread before
 * stopping and joining it.
 */
#include "bridge_harness.hpp"

#include <boost/asio.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "global/config.hpp"
#include "service/ws_server.hpp"

namespace mcpbridge::testing {

struct BridgeHarness::State {
  asio::ip::tcp::acceptor acceptor{ioContext()};
  // Keeps run() from returning while no work is queued.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioContext().get_executor()};
};

namespace {
asio::awaitable<void> session(asio::ip::tcp::socket sock) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  HttpRequest req;
  auto [ec, n] = co_await http::async_read(stream, buf, req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  boost::system::error_code eec;
  auto ep = stream.socket().remote_endpoint(eec);
  std::string remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  if (auto refusal = checkWsAuth(req, remote)) {
    co_await http::async_write(stream, *refusal, asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  // Bytes read beyond the request head go along too, or frames sent right behind the upgrade
  // request would be lost.
  co_await connHandler(std::move(stream), std::move(req), beast::buffers_to_string(buf.data()));
}

asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acc) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor in the destructor fails the pending accept and ends the loop here.
    if (ec) co_return;
    asio::co_spawn(ioContext(), session(std::move(sock)), asio::detached);
  }
}
}  // namespace

BridgeHarness::BridgeHarness() : state_(std::make_shared<State>()) {
  ioContext().restart();  // a context stopped by an earlier harness returns from run() at once
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(ep.protocol());
  state_->acceptor.bind(ep);
  state_->acceptor.listen();
  // Port 0 was bound, so the number the system chose has to be read back.
  port_ = state_->acceptor.local_endpoint().port();
  startWsRegistry();
  asio::co_spawn(ioContext(), acceptLoop(state_->acceptor), asio::detached);
  // Log lines gathered per turn of the loop, as the service does.
  setLogBatching([] { return ioContext().get_executor().running_in_this_thread(); },
                 [](std::function<void()> f) { asio::post(ioContext(), std::move(f)); });
  thread_ = std::thread([] { ioContext().run(); });
}

BridgeHarness::~BridgeHarness() {
  // call() waits for the lambda, so the context is stopped only after the shutdown has run on its
  // own thread.
  call([this] {
    boost::system::error_code ec;
    state_->acceptor.close(ec);
    waitForWsShutdown();
    state_->work.reset();
  });
  ioContext().stop();
  thread_.join();
  setLogBatching({}, {});
}

}  // namespace mcpbridge::testing
