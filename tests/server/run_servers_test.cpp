// The exit watch beside both servers: a message ends them, a closed channel does not.
#include "server/server.hpp"
#include "tests/support/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

namespace fontdock {
namespace {

using fontdock::testing::sh;
namespace fs = std::filesystem;

// Both servers share one router with a single /ping route. Each test runs them on a separate
// thread and asks them through curl, so the test thread may block while it waits.
class RunServers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fd-run-servers-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    auto key = (dir_ / "k.pem").string(), crt = (dir_ / "c.pem").string();
    // The HTTPS side needs a certificate and key, so a self-signed pair is made and named in the
    // environment before any server starts.
    ASSERT_EQ(sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
                 "-keyout " + key + " -out " + crt + " 2>/dev/null").status,
              0);
    ::setenv("FONTDOCK_TLS_CERT", crt.c_str(), 1);
    ::setenv("FONTDOCK_TLS_KEY", key.c_str(), 1);
    auto ports = fontdock::testing::free_ports(2);
    http_ = ports[0];
    https_ = ports[1];
    router_ = std::make_shared<http::Router>();
    router_->get("/ping", [](http::Request&) -> http::awaitable<http::Response> {
      co_return http::Response::text(200, "pong", "text/plain");
    });
  }
  void TearDown() override { fs::remove_all(dir_); }

  bool both_answer() {
    // -k makes curl accept the self-signed certificate.
    return sh("curl -s http://127.0.0.1:" + std::to_string(http_) + "/ping").out == "pong" &&
           sh("curl -sk https://127.0.0.1:" + std::to_string(https_) + "/ping").out == "pong";
  }
  bool wait_for_both() {
    // The listeners open some time after the thread starts: 500 tries with 10 ms between them
    // allow at least 5 seconds.
    for (int i = 0; i < 500; ++i) {
      if (both_answer()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  fs::path dir_;
  std::uint16_t http_ = 0, https_ = 0;
  std::shared_ptr<http::Router> router_;
};

TEST_F(RunServers, AnExitMessageEndsBothServers) {
  boost::asio::io_context ioc;
  auto [tx, rx] = utils::exit_signal(ioc.get_executor());
  std::promise<std::string> result;
  // The completion handler runs on the context's thread, so the promise carries its text, or the
  // word "exception", to the test thread.
  boost::asio::co_spawn(ioc, run_servers(router_, http_, router_, https_, std::move(rx)),
                        [&](std::exception_ptr e, std::string text) {
                          result.set_value(e ? "exception" : text);
                        });
  std::thread t([&] { ioc.run(); });
  ASSERT_TRUE(wait_for_both());
  EXPECT_TRUE(tx.try_send());
  auto ended = result.get_future();
  // The bounded wait turns servers that do not end into a failure instead of a hang.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ended.get(), "user delete program");
  // The listeners are closed.
  EXPECT_NE(sh("curl -s http://127.0.0.1:" + std::to_string(http_) + "/ping").status, 0);
  EXPECT_NE(sh("curl -sk https://127.0.0.1:" + std::to_string(https_) + "/ping").status, 0);
  ioc.stop();
  t.join();
}

TEST_F(RunServers, AClosedChannelLeavesTheServersRunning) {
  boost::asio::io_context ioc;
  std::optional<utils::ExitSender> tx;
  auto pair = utils::exit_signal(ioc.get_executor());
  // The optional lets the test destroy the sender at a chosen moment, while the servers are
  // running.
  tx.emplace(std::move(pair.first));
  bool ended = false;
  boost::asio::co_spawn(ioc, run_servers(router_, http_, router_, https_, std::move(pair.second)),
                        [&](std::exception_ptr, std::string) { ended = true; });
  std::thread t([&] { ioc.run(); });
  ASSERT_TRUE(wait_for_both());
  // Posting the reset destroys the sender on the thread that runs the context, not beside it.
  boost::asio::post(ioc, [&] { tx.reset(); });  // the only sending end goes away
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(both_answer());
  // The servers are still running, so the context must be stopped before the join can return. The
  // join also orders the read of the plain bool after any write by the handler.
  ioc.stop();
  t.join();
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace fontdock
