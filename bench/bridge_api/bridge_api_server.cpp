// The bridge's HTTP API and MCP endpoint as the service runs them (one thread, the page
// registry, the WebSocket endpoint on the HTTP port), with a page double connected that
// answers every request at once. Prints "ready <http port> <mcp port>"; runs until SIGTERM.
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <future>
#include <thread>

#include "global/config.hpp"
#include "page_double.hpp"
#include "service/common.hpp"
#include "service/forward.hpp"
#include "service/http_server.hpp"
#include "service/mcp_server.hpp"
#include "service/service.hpp"
#include "service/ws_server.hpp"

using namespace mcpbridge;

namespace {

volatile std::sig_atomic_t stop = 0;
void onSignal(int) { stop = 1; }

unsigned short portOf(HttpListener& l) {
  for (;;) {
    std::promise<std::string> p;
    asio::post(ioContext(), [&] { p.set_value(l.localAddress()); });
    auto a = p.get_future().get();
    if (!a.empty()) return static_cast<unsigned short>(std::stoi(a.substr(a.rfind(':') + 1)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main() {
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  InitGlobals();
  Cfg.Cmd = "start";
  Cfg.LogFile = "std";  // log lines go to standard error, as `mcpbridge start --log=std`
  InitLog();
  auto work = asio::make_work_guard(ioContext());
  std::unique_ptr<HttpServer> api;
  std::unique_ptr<McpServer> mcp;
  std::unique_ptr<HttpListener> http, mcpl;
  std::promise<void> built;
  asio::post(ioContext(), [&] {
    startWsRegistry();
    api = makeApiServer();
    mcp = makeMcpServer();
    http = std::make_unique<HttpListener>(ioContext().get_executor(), api->handler());
    mcpl = std::make_unique<HttpListener>(ioContext().get_executor(), mcp->handler());
    asio::co_spawn(ioContext(), http->serve("127.0.0.1:0"), asio::detached);
    asio::co_spawn(ioContext(), mcpl->serve("127.0.0.1:0"), asio::detached);
    built.set_value();
  });
  std::thread bridge([] { ioContext().run(); });
  built.get_future().wait();
  auto httpPort = portOf(*http);
  auto mcpPort = portOf(*mcpl);

  pagedouble::PageDouble page;
  pagedouble::ConnectOptions o;
  o.port = httpPort;
  o.token = "bench";
  o.docid = "bench-doc";
  if (page.connect(o) != 101 || !page.online()) {
    std::fprintf(stderr, "bridge_api_server: the page double could not connect\n");
    return 1;
  }
  page.setScript([](const pagedouble::Frame& f) {
    return std::vector<pagedouble::Reply>{{f.id, R"({"success":true,"nodeId":"1:2"})", {}}};
  });
  std::printf("ready %u %u\n", httpPort, mcpPort);
  std::fflush(stdout);
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Nothing to keep: end without tearing down coroutines that still refer to the servers.
  std::fflush(stdout);
  std::_Exit(0);
}
