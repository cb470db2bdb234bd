// The listener's own duties: a taken port is reported as such, and a graceful
// shutdown closes idle connections at once and busy ones after their answer.
#include <gtest/gtest.h>

#include <future>

#include "api_harness.hpp"
#include "service/http_listener.hpp"

namespace mcpbridge::test {
namespace {

// Runs a real listener on the loopback address with a handler that answers with the request's own
// target, after 300 ms for /slow and at once otherwise. The promise tells a test that the slow
// request has reached the handler; it can be set only once, so a handler given one may serve a
// single /slow. Two of the tests run the io_context themselves, and serve() reports its end
// through a ServeResult that is true on failure.
HttpListener::Handler slowHandler(asio::any_io_executor ex, std::promise<void>* slowStarted = nullptr) {
  HttpListener::Handler h;
  h.handle = [ex, slowStarted](Request& req, const PeerInfo&) -> asio::awaitable<std::optional<Response>> {
    if (req.target() == "/slow") {
      if (slowStarted) slowStarted->set_value();
      asio::steady_timer t(ex, std::chrono::milliseconds(300));
      co_await t.async_wait(asio::use_awaitable);
    }
    Response r{http::status::ok, req.version()};
    r.body() = std::string(req.target());
    co_return r;
  };
  return h;
}

TEST(HttpListener, TakenPortIsReportedAsAddressInUse) {
  asio::io_context io;
  // Port 0 lets the system choose. The acceptor lives to the end of the test, so the port stays
  // taken.
  asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = taken.local_endpoint().port();
  HttpListener l(io.get_executor(), slowHandler(io.get_executor()));
  auto fut = asio::co_spawn(io, l.serve("127.0.0.1:" + std::to_string(port)), asio::use_future);
  // Returns once serve() has ended and no work is left, so the future is ready.
  io.run();
  auto r = fut.get();
  EXPECT_TRUE(r.addressInUse()) << r.text;
  EXPECT_NE(r.text.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << r.text;

  HttpListener bad(io.get_executor(), slowHandler(io.get_executor()), "/nonexistent/cert.pem", "/nonexistent/key.pem");
  // A context that ran out of work counts as stopped. Without restart the next run() would return
  // at once and fut2.get() would wait forever.
  io.restart();
  auto fut2 = asio::co_spawn(io, bad.serve("127.0.0.1:0"), asio::use_future);
  io.run();
  auto r2 = fut2.get();
  // Port 0 cannot be taken, so this failure comes from the absent certificate files and must not
  // be mistaken for a port conflict.
  EXPECT_TRUE(r2);
  EXPECT_FALSE(r2.addressInUse());
}

TEST(HttpListener, GracefulShutdownLetsTheBusyAnswerFinish) {
  asio::io_context io;
  std::promise<void> slowStarted;
  HttpListener l(io.get_executor(), slowHandler(io.get_executor(), &slowStarted));
  std::promise<ServeResult> served;
  asio::co_spawn(io, l.serve("127.0.0.1:0"), [&](std::exception_ptr, ServeResult r) { served.set_value(r); });
  while (l.localAddress().empty()) io.run_one();
  auto port = static_cast<unsigned short>(std::stoi(l.localAddress().substr(l.localAddress().rfind(':') + 1)));
  // The client calls below block this thread, so the listener needs another one from here on.
  std::thread runner([&] { io.run(); });

  // An idle keep-alive connection and a busy one.
  asio::io_context cio;
  beast::tcp_stream idle(cio);
  idle.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  Request ping{http::verb::get, "/fast", 11};
  ping.set(http::field::host, "x");
  http::write(idle, ping);
  beast::flat_buffer b1;
  Response r1;
  http::read(idle, b1, r1);
  EXPECT_EQ(r1.body(), "/fast");
  auto slow = std::async(std::launch::async, [port] { return httpRequest(port, "GET", "/slow"); });
  // Shutdown must find this request in progress; begun earlier, it could refuse the connection
  // instead.
  slowStarted.get_future().wait();

  // The one-second limit leaves room for the 300 ms answer.
  asio::co_spawn(io, l.gracefulShutdown(std::chrono::seconds(1)), asio::detached);
  auto sr = served.get_future().get();
  EXPECT_FALSE(sr) << sr.text;
  EXPECT_TRUE(l.wasShutdown());
  // The busy request still gets its answer, then its connection ends.
  EXPECT_EQ(slow.get().body, "/slow");
  // The idle one was closed.
  boost::system::error_code ec;
  // The first answer left this connection open, so an error now means the listener has closed it.
  http::read(idle, b1, r1, ec);
  EXPECT_TRUE(ec);
  // Nothing listens any more.
  beast::tcp_stream late(cio);
  late.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  EXPECT_TRUE(ec);
  // run() returns only when nothing is pending, so work left behind by the shutdown would hang the
  // test here.
  runner.join();
}

}  // namespace
}  // namespace mcpbridge::test

namespace mcpbridge::test {
namespace {

TEST(HttpListener, ExpectContinueIsAnsweredBeforeTheBody) {
  ServerThread server([](asio::any_io_executor ex) { return slowHandler(ex); });
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  std::string head = "POST /fast HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n";
  asio::write(s, asio::buffer(head));
  // The body is sent only after the interim answer, as a waiting client would.
  std::string got;
  asio::read_until(s, asio::dynamic_buffer(got), "\r\n\r\n");
  EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 100 Continue");
  asio::write(s, asio::buffer(std::string("body")));
  // Drops the interim answer only; bytes of the final one may already follow it.
  got.erase(0, got.find("\r\n\r\n") + 4);
  // The handler's body is the target, so /fast marks the end of the final answer.
  asio::read_until(s, asio::dynamic_buffer(got), "/fast");
  EXPECT_EQ(got.substr(0, got.find("\r\n")), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace mcpbridge::test
