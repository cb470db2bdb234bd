// HTTP/2 connections that their peers hold: answers that flow control starves,
// header blocks that never end, floods beside streams in flight. Served with
// short timeouts and driven by raw frames.
#include "server/http/http2.hpp"
#include "tests/server/utils/test_env.hpp"
#include "tests/support/raw_h2.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fontdock::http {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using fontdock::testing::RawH2;
using namespace std::chrono_literals;

// `io` limits how long an answer may make no progress and `idle` how long a connection may go
// without a whole request. They differ so that the tests can tell by the elapsed time which one
// ended things.
constexpr Http2Timeouts kShort{.idle = 1500ms, .io = 1000ms};
constexpr std::size_t kFileSize = 256 * 1024;
// Longer than both time-outs.
constexpr auto kSlowAnswer = 2500ms;

// Serves real HTTP/2 connections on a loopback port from two threads. "/file" answers from an open
// descriptor, which open_copies() counts, and "/slow" answers after both time-outs would have
// passed.
class Http2Held : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() / "font.bin";
    std::ofstream(file_, std::ios::binary) << std::string(kFileSize, 'f');
    auto router = std::make_shared<Router>();
    // The file is opened anew for each request, and its descriptor lives in the response body, so
    // it stays open as long as the answer does.
    router->get("/file", [path = file_.string()](Request&) -> awaitable<Response> {
      co_return Response{200, {}, std::move(*FileBody::open(path))};
    });
    router->get("/slow", [](Request&) -> awaitable<Response> {
      asio::steady_timer wait(co_await asio::this_coro::executor, kSlowAnswer);
      co_await wait.async_wait(asio::use_awaitable);
      co_return Response::text(200, "slow", "text/plain");
    });
    acceptor_.open(asio::ip::tcp::v4());
    // Port 0 lets the system choose a free one, so the number can only be read back after the
    // bind.
    acceptor_.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(ioc_, accept(std::move(router)), asio::detached);
    // The threads start last, once the routes, the listening socket and the first coroutine are in
    // place, so none of that setup needs a lock.
    for (auto& t : threads_) t = std::thread([this] { ioc_.run(); });
  }
  void TearDown() override {
    // The accept loop has no end of its own; stopping the context is what lets run() return and
    // the threads be joined, before the members they use are destroyed.
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  awaitable<void> accept(std::shared_ptr<const Router> router) {
    for (;;) {
      // Two threads run the context, so each connection gets its own strand; without it, handlers
      // of the same connection could run at once.
      auto socket = co_await acceptor_.async_accept(asio::make_strand(ioc_), asio::use_awaitable);
      auto ex = socket.get_executor();
      asio::co_spawn(ex, serve(std::move(socket), router), asio::detached);
    }
  }
  // Static, with its arguments taken by value: the detached coroutine owns its socket and shares
  // the router, and needs nothing of the fixture.
  static awaitable<void> serve(asio::ip::tcp::socket socket, std::shared_ptr<const Router> router) {
    boost::beast::tcp_stream stream(std::move(socket));
    co_await serve_http2(stream, std::move(router), "http", std::string(), kShort);
  }

  // Descriptors of this process open on the served file.
  int open_copies() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // A descriptor may be closed by a server thread between being listed and being read. With an
      // error code, read_symlink then gives an empty path, which does not match, instead of
      // throwing.
      n += fs::read_symlink(e.path(), ec) == file_;
    }
    return n;
  }

  // With `end_headers` false, the peer is left waiting for CONTINUATION frames that the test never
  // sends. END_STREAM is set either way, as there is no body.
  static std::string request(const RawH2& c, std::uint32_t id, std::string_view path, bool end_headers = true) {
    return RawH2::frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | (end_headers ? NGHTTP2_FLAG_END_HEADERS : 0), id,
                        c.head(false, path));
  }

  fontdock::testing::TempDir dir_;
  fs::path file_;
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  std::thread threads_[2];
};

TEST_F(Http2Held, AnAnswerFlowControlStarvesIsResetAndItsFileClosed) {
  // Stream windows start shut. Stream 1 is given a little room at a time, so
  // it takes longer than the time-out but never stops; stream 3 gets none.
  RawH2 c(port_, RawH2::setting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0));
  ASSERT_TRUE(c.send(request(c, 1, "/file") + request(c, 3, "/file")));
  // Both answers have opened their files before the clock starts, so the time measured below is
  // spent on sending.
  ASSERT_TRUE(c.wait([&] { return open_copies() == 2; }));
  auto last = std::chrono::steady_clock::now();
  const auto start = last;
  auto feed = [&] {
    if (std::chrono::steady_clock::now() - last < 150ms) return;
    last = std::chrono::steady_clock::now();
    // Data uses up the stream's window and the connection's, so both are raised. The file is
    // 262144 bytes, or 16 updates of 16384; at least 150 ms apart, they take 2400 ms or more, over
    // twice the `io` time-out of 1000 ms.
    c.queue(RawH2::frame(NGHTTP2_WINDOW_UPDATE, 0, 1, RawH2::be32(16384)) +
            RawH2::frame(NGHTTP2_WINDOW_UPDATE, 0, 0, RawH2::be32(16384)));
  };
  ASSERT_TRUE(c.wait([&] { return c.streams[1].ended; }, feed));
  EXPECT_GT(std::chrono::steady_clock::now() - start, kShort.io * 2) << "the fed stream took longer than the time-out";
  EXPECT_EQ(c.streams[1].data, kFileSize);
  EXPECT_FALSE(c.streams[1].reset);
  EXPECT_EQ(c.streams[3].reset, std::optional<std::uint32_t>(NGHTTP2_CANCEL));
  EXPECT_EQ(c.streams[3].data, 0u);
  // Both descriptors must go: that of the finished stream 1 and that of stream 3, reset with its
  // file unsent.
  ASSERT_TRUE(c.wait([&] { return open_copies() == 0; }));
  EXPECT_EQ(open_copies(), 0);
  // The connection itself goes on.
  ASSERT_TRUE(c.send(request(c, 5, "/slow") + RawH2::frame(NGHTTP2_WINDOW_UPDATE, 0, 5, RawH2::be32(100))));
  // Streams start with a window of 0, so the 100 sent along with the request is what lets the 4
  // bytes of "slow" through. Its 2500 ms in the handler count against neither time-out.
  ASSERT_TRUE(c.wait([&] { return c.streams[5].ended; }));
  EXPECT_EQ(c.streams[5].data, 4u);
  EXPECT_FALSE(c.closed);
  EXPECT_FALSE(c.goaway);
}

TEST_F(Http2Held, AHeaderBlockThatNeverEndsEndsTheConnection) {
  struct Case {
    std::string name;
    bool end_headers;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"HEADERS without END_HEADERS", false, false},
      {"a whole request whose answer takes longer than the idle time", true, true},
  };
  for (const auto& k : cases) {
    RawH2 c(port_);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send(request(c, 1, "/slow", k.end_headers))) << k.name;
    // The wait alone does not tell the cases apart, so `ended` is compared again below: the
    // unfinished block must leave it false and the connection closed.
    ASSERT_TRUE(c.wait([&] { return c.streams[1].ended; })) << k.name;
    EXPECT_EQ(c.streams[1].ended, k.answered) << k.name;
    EXPECT_EQ(c.closed, !k.answered) << k.name;
    // The lower bound holds for both: the open header block is cut off at the idle time of 1500
    // ms, and the whole request is answered after 2500 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, kShort.idle) << k.name;
  }
}

TEST_F(Http2Held, AFloodGetsGoAwayAndTheStreamsTakenStillFinish) {
  RawH2 c(port_);
  std::string pings;
  // A PING payload is exactly 8 bytes; any other length would be a frame size error and end the
  // connection for the wrong reason.
  for (int i = 0; i < 150; ++i) pings += RawH2::frame(NGHTTP2_PING, 0, 0, "12345678");
  // Stream 1 is taken before the flood, stream 3 comes after it.
  ASSERT_TRUE(c.send(request(c, 1, "/slow") + pings + request(c, 3, "/slow")));
  // The close comes after stream 1's answer, so by then everything the server had to send has been
  // received.
  ASSERT_TRUE(c.wait([&] { return c.closed; }));
  EXPECT_EQ(c.goaway, std::optional<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  // The GOAWAY names the last stream the server took, which tells the client that stream 3 was not
  // processed and may be tried again elsewhere.
  EXPECT_EQ(c.goaway_last_stream, 1u);
  EXPECT_TRUE(c.streams[1].ended);
  EXPECT_EQ(c.streams[1].data, 4u);
  EXPECT_FALSE(c.streams[3].ended) << "a stream after the GOAWAY was served";
}

}  // namespace
}  // namespace fontdock::http
