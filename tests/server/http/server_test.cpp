// The plain listener with real clients: keep-alive, HEAD, streamed bodies both
// ways, 100-continue and early answers to bodies nobody reads.
#include "server/http/server.hpp"
#include "tests/support/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fontdock::http {
namespace {

using fontdock::testing::sh;

// Runs the listener on a thread of its own and drives it with curl. The routes answer from memory,
// from a file, after reading the body, and without reading it.
class PlainServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run side by side out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() / ("fd-http-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    big_ = dir_ / "big.bin";
    std::ofstream f(big_, std::ios::binary);
    for (int i = 0; i < 300000; ++i) {
      char c = char('a' + i % 26);
      f << c;
      // The sum is kept while the file is written, so that the answer of "/count" can be checked
      // without reading the file again.
      big_sum_ += static_cast<unsigned char>(c);
    }
    // Closing flushes the last bytes; the stream itself lives until the end of SetUp(), and
    // clients fetch the file only after that.
    f.close();

    auto router = std::make_shared<Router>();
    router->get("/hello", [](Request& req) -> awaitable<Response> {
      co_return Response::text(200, "hello " + req.query + " " + req.authority, "text/plain");
    });
    router->get("/file", [path = big_.string()](Request&) -> awaitable<Response> {
      co_return Response{200, {}, std::move(*FileBody::open(path))};
    });
    router->post("/count", [](Request& req) -> awaitable<Response> {
      // Reads in small pieces, as an upload to disk would.
      std::uint64_t total = 0, sum = 0;
      char buf[1000];
      // A read of 0 bytes marks the end of the body, whether its length was announced or it came
      // in chunks.
      while (std::size_t n = co_await req.read_some(buf)) {
        total += n;
        for (std::size_t i = 0; i < n; ++i) sum += static_cast<unsigned char>(buf[i]);
      }
      co_return Response::text(200, std::to_string(total) + " " + std::to_string(sum), "text/plain");
    });
    router->post("/ignore", [](Request&) -> awaitable<Response> {
      co_return Response::text(413, "length limit exceeded", "text/plain");
    });
    // The process id shows that the answer comes from this process and not from another server
    // that got the port first.
    router->get("/id", [](Request&) -> awaitable<Response> {
      co_return Response::text(200, std::to_string(::getpid()), "text/plain");
    });
    thread_ = std::thread([this] {
      // The guard keeps run() from returning while there is nothing to do, before the first
      // listener is started or after one has failed to bind.
      auto work = boost::asio::make_work_guard(ioc_);
      ioc_.run();
    });
    // A port another test took meanwhile: draw again until this process answers.
    for (int attempt = 0; attempt < 20 && !serving(); ++attempt) {
      port_ = fontdock::testing::free_port();
      base_ = "http://127.0.0.1:" + std::to_string(port_);
      boost::asio::co_spawn(ioc_, serve_plain(router, port_), boost::asio::detached);
      // The listener starts on the other thread, so it is polled for up to 100 rounds with pauses
      // of 5 ms before another port is drawn.
      for (int i = 0; i < 100 && !serving(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(serving());
  }
  // The port is tested first because `base_` is still empty until one has been drawn.
  bool serving() { return port_ != 0 && sh("curl -s " + base_ + "/id").out == std::to_string(::getpid()); }
  void TearDown() override {
    // The listener would go on for ever, so the context is stopped before the join; the files are
    // removed only once the thread is gone.
    ioc_.stop();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }

  boost::asio::io_context ioc_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string base_;
  std::filesystem::path dir_, big_;
  std::uint64_t big_sum_ = 0;
};

TEST_F(PlainServer, KeepsTheConnectionForSeveralRequests) {
  // Both addresses go to a single curl process, as a connection can only be reused within it. Its
  // notes about the connection go to stderr, hence the redirection.
  auto r = sh("curl -s -v " + base_ + "/hello?x=1 " + base_ + "/hello?y=2 2>&1");
  EXPECT_NE(r.out.find("hello x=1 127.0.0.1:" + std::to_string(port_)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("hello y=2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Re-using existing connection"), std::string::npos) << r.out;
}

TEST_F(PlainServer, HeadKeepsTheLengthAndSendsNoBody) {
  auto r = sh("curl -s -I " + base_ + "/file");
  EXPECT_NE(r.out.find("content-length: 300000"), std::string::npos) << r.out;
  // Both sums are taken from standard input, so md5sum prints "-" as the name each time and the
  // outputs can be compared whole.
  auto g = sh("curl -s " + base_ + "/file | md5sum");
  auto f = sh("md5sum < " + big_.string());
  EXPECT_EQ(g.out, f.out);
}

TEST_F(PlainServer, BodiesStreamWhetherSizedOrChunked) {
  auto in = (dir_ / "big.bin").string();
  auto expect = "300000 " + std::to_string(big_sum_);
  // The same body is sent with its length, in chunks, and after asking for permission with Expect;
  // the handler must see the same bytes each time.
  for (std::string how : {"--data-binary @" + in, "-H 'Transfer-Encoding: chunked' --data-binary @" + in,
                          "-H 'Expect: 100-continue' --data-binary @" + in}) {
    auto r = sh("curl -s " + how + " " + base_ + "/count");
    EXPECT_EQ(r.out, expect) << how;
  }
}

TEST_F(PlainServer, AnAnswerBeforeTheBodyIsReadReachesTheClient) {
  auto in = (dir_ / "big.bin").string();
  for (std::string how : {"", "-H 'Expect: 100-continue'"}) {
    // The response body is thrown away and curl prints just the status. An empty or different
    // status would mean that the 300000 unread bytes kept the answer from getting through.
    auto r = sh("curl -s -o /dev/null -w '%{http_code}' " + how + " --data-binary @" + in + " " + base_ + "/ignore");
    EXPECT_EQ(r.out, "413") << how;
  }
  // The server is still there afterwards.
  EXPECT_EQ(sh("curl -s " + base_ + "/hello").out.substr(0, 5), "hello");
}

TEST(ServePlain, AUsedPortFailsWithTheSystemText) {
  boost::asio::io_context ioc;
  auto port = fontdock::testing::free_port();
  std::string first, second;
  auto router = std::make_shared<const Router>();
  // Both listeners share one context run by one thread, so the one spawned first has the port by
  // the time the second tries to bind it.
  boost::asio::co_spawn(ioc, serve_plain(router, port), boost::asio::detached);
  boost::asio::co_spawn(ioc, serve_plain(router, port), [&](std::exception_ptr e) {
    try {
      // A null pointer means the coroutine ended without an error; `second` then stays empty and
      // the check at the end fails.
      if (e) std::rethrow_exception(e);
    } catch (const ListenError& err) {
      second = err.what();
    }
    // The first listener is still waiting for clients, so without this stop run() would never
    // return.
    ioc.stop();
  });
  ioc.run();
  EXPECT_EQ(second, "Address already in use");
}

}  // namespace
}  // namespace fontdock::http
