/*
 * Runs the API and MCP servers inside the test process. The constructor points HOME and the log at
 * a temporary folder, starts one thread on the service's io_context and starts both listeners on
 * ports the system picks. Work on the servers and the page registry goes through onBridge, which
 * posts to that thread and blocks for the result. The destructor shuts the listeners and registry
 * down there, then stops the thread before it frees the servers.
 */
#include "live_bridge.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "global/config.hpp"
#include "page_double.hpp"
#include "service/http_listener.hpp"
#include "service/http_server.hpp"
#include "service/mcp_server.hpp"
#include "service/service.hpp"
#include "service/ws_client_manager.hpp"
#include "service/ws_server.hpp"

namespace mcpbridge::test {

struct LiveBridge::State {
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<HttpServer> api;
  std::unique_ptr<McpServer> mcp;
  std::unique_ptr<HttpListener> http, mcpl;
};

namespace {

// Must not be called from the context's own thread: it would wait for a handler that can't start
// until it returns.
template <class F>
auto onBridge(F f) {
  std::promise<decltype(f())> p;
  asio::post(ioContext(), [&] {
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      p.set_value();
    } else {
      p.set_value(f());
    }
  });
  return p.get_future().get();
}

unsigned short portOf(HttpListener& l) {
  std::string a;
  for (int i = 0; i < 500 && a.empty(); ++i) {
    a = onBridge([&] { return l.localAddress(); });
    if (a.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return a.empty() ? 0 : static_cast<unsigned short>(std::stoi(a.substr(a.rfind(':') + 1)));
}

}  // namespace

LiveBridge::LiveBridge(const std::string& name) : state_(std::make_unique<State>()) {
  dir_ = std::filesystem::temp_directory_path() / ("mcpbridge-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir_);
  ::setenv("HOME", dir_.c_str(), 1);
  InitGlobals();
  Cfg.Cmd = "start";
  Cfg.LogFile = (dir_ / "bridge.log").string();
  EXPECT_EQ(InitLog(), "");
  // An earlier LiveBridge leaves the context stopped, and run() on a stopped context returns at
  // once.
  ioContext().restart();
  // Keeps run() from returning while no handler is queued.
  state_->work.emplace(ioContext().get_executor());
  thread_ = std::thread([] { ioContext().run(); });
  onBridge([this] {
    startWsRegistry();
    state_->api = makeApiServer();
    state_->mcp = makeMcpServer();
    state_->http = std::make_unique<HttpListener>(ioContext().get_executor(), state_->api->handler());
    state_->mcpl = std::make_unique<HttpListener>(ioContext().get_executor(), state_->mcp->handler());
    asio::co_spawn(ioContext(), state_->http->serve("127.0.0.1:0"), asio::detached);
    asio::co_spawn(ioContext(), state_->mcpl->serve("127.0.0.1:0"), asio::detached);
  });
  apiPort_ = portOf(*state_->http);
  mcpPort_ = portOf(*state_->mcpl);
}

LiveBridge::~LiveBridge() {
  onBridge([this] {
    state_->http->shutdown(std::chrono::milliseconds(0));
    state_->mcpl->shutdown(std::chrono::milliseconds(0));
    waitForWsShutdown();
  });
  state_->work.reset();
  ioContext().stop();
  thread_.join();
  // Freed after the join, when no handler can still be using the servers.
  state_.reset();
  std::filesystem::remove_all(dir_);
}

std::string LiveBridge::log() const {
  std::ifstream in(dir_ / "bridge.log", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives up after 200 tries 10 ms apart, about two seconds.
bool LiveBridge::waitOnline(const std::string& docid) const {
  for (int i = 0; i < 200; ++i) {
    if (onBridge([&] { return wsManager() && wsManager()->GetOnlineClientByDocid(docid) != nullptr; })) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool LiveBridge::connectPage(pagedouble::PageDouble& page, const std::string& docid, const std::string& token) const {
  pagedouble::ConnectOptions o;
  o.port = apiPort_;
  o.token = token;
  o.docid = docid;
  return page.connect(o) == 101 && page.online() && waitOnline(docid);
}

}  // namespace mcpbridge::test
