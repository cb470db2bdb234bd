/*
 * Starts the font service and keeps it up until the first of three things ends: the HTTP server,
 * the HTTPS server or the watch for the exit signal. run drives an io_context on several threads
 * and spawns start_font_server, which sets the environment, locks the data root, builds the
 * context and routers and hands over to run_servers. What ended the service travels back up as a
 * plain string, where an empty one stands for a cancelled server. run turns that string into the
 * log line, the stderr message and the exit status.
 */
#include "server/server.hpp"

#include "server/config/config.hpp"
#include "server/context/mod.hpp"
#include "server/context/parse_pool.hpp"
#include "server/controller/mod.hpp"
#include "server/http/host_check.hpp"
#include "server/http/server.hpp"
#include "server/utils/blocking.hpp"
#include "server/utils/debug_form.hpp"
#include "server/utils/env.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/root_lock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace fontdock {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "vellox_service_core::server";
// Doubles as a marker: exit_watch returns this text and run compares against it to choose exit
// status 0, so both must keep using the one constant.
constexpr std::string_view kUserDeleteProgram = "user delete program";

// Throws on failure; the loader in build_https_server catches it and passes the message on as
// text. An empty file is no error here and gives an empty string.
std::string read_pem(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("cannot read {} file {}: {}", what, path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error(fmt::format("cannot read {} file {}", what, path));
  return text.str();
}

// A variable that is set but empty counts as unset. With FONTDOCK_TLS_CERT unset or "", the result
// is ssl/fontdock.crt under the data root.
std::string env_or(const char* name, std::string_view fallback_name) {
  const char* v = std::getenv(name);
  if (v && *v) return v;
  return (utils::ROOT_PATH.get() / "ssl" / fallback_name).string();
}

// Waits for the exit signal; a closed channel leaves the servers running.
http::awaitable<std::string> exit_watch(utils::ExitReceiver rx) {
  // A true result means the signal really came. The timer below has no reachable expiry, so after
  // a closed channel this coroutine ends only when a server ends first and run_servers cancels it.
  if (co_await rx.recv()) co_return std::string(kUserDeleteProgram);
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
  co_return std::string();
}

}  // namespace

std::string tls_cert_path() { return env_or("FONTDOCK_TLS_CERT", "fontdock.crt"); }
std::string tls_key_path() { return env_or("FONTDOCK_TLS_KEY", "fontdock.key"); }

http::awaitable<std::string> build_http_server(std::shared_ptr<const http::Router> router, std::uint16_t port) {
  log_info(kTarget, "[build_http_server] listening http on 127.0.0.1:{}", port);
  std::string error;
  try {
    co_await http::serve_plain(std::move(router), port);
    co_return std::string();  // cancelled
  } catch (const http::ListenError& e) {
    // Kept as text because the || in run_servers waits for an operand that completes without an
    // exception. A listen error that escaped would leave the other operands running instead of
    // ending the service.
    error = e.what();
  }
  log_error(kTarget, "[build_http_server] Failed to start HTTP server in port {}: {}", port, error);
  co_return fmt::format("Failed to start HTTP server in port {}: {}", port, error);
}

http::awaitable<std::string> build_https_server(std::shared_ptr<const http::Router> router, std::uint16_t port) {
  // The loader reports failures as text: exceptions do not cross the hop.
  auto load = [cert = tls_cert_path(), key = tls_key_path()]() -> std::pair<http::TlsCredentials, std::string> {
    try {
      std::string chain = read_pem(cert, "certificate");
      std::string key_text = read_pem(key, "private key");
      return {http::load_tls_credentials(chain, key_text), {}};
    } catch (const http::TlsError& e) {
      // Named by file: the loader's own words rarely tell which one is wrong.
      switch (e.part) {
        case http::TlsError::Part::certificate:
          return {{}, fmt::format("certificate file {}: {}", cert, e.what())};
        case http::TlsError::Part::key:
          return {{}, fmt::format("private key file {}: {}", key, e.what())};
        case http::TlsError::Part::pair:
          return {{}, fmt::format("private key file {} does not belong to certificate file {}: {}", key, cert,
                                  e.what())};
      }
      // Reached only for a part value outside the three cases above.
      return {{}, e.what()};
    } catch (const std::exception& e) {
      return {{}, e.what()};
    }
  };
  auto loaded = co_await utils::spawn_blocking(std::move(load));
  http::TlsCredentials tls = std::move(loaded.first);
  std::string error = std::move(loaded.second);
  // The config decides, not the text: the loader's failure paths return default credentials, which
  // carry no config.
  if (!tls.config) {
    log_error(kTarget, "[build_https_server] get tls certification failed: {}", error);
    // Returning text completes this operand of the ||, so unusable credentials also bring down the
    // HTTP server that is already listening.
    co_return fmt::format("get tls certification failed: {}", error);
  }
  // The HTTP server may have ended the service while the credentials loaded.
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  // The load itself runs to its end on the pool whatever happens here, so this is the place to
  // notice a cancellation before host names are added and a port is opened.
  if (cancelled != asio::cancellation_type::none) co_return std::string();
  http::add_certificate_host_names(tls.host_names);

  log_info(kTarget, "[build_https_server] listening https on 127.0.0.1:{}", port);
  try {
    co_await http::serve_tls(std::move(router), port, tls.config);
    co_return std::string();  // cancelled
  } catch (const http::ListenError& e) {
    error = e.what();
  }
  log_error(kTarget, "[build_https_server] Failed to start HTTPS server in port {}: {}", port, error);
  co_return fmt::format("Failed to start HTTPS server in port {}: {}", port, error);
}

// Each operand returns a string, so || yields a variant of three strings; completing one cancels
// the other two. Which one won is not kept, only its text.
http::awaitable<std::string> run_servers(std::shared_ptr<const http::Router> http_router, std::uint16_t http_port,
                                         std::shared_ptr<const http::Router> https_router,
                                         std::uint16_t https_port, utils::ExitReceiver exit_receiver) {
  using namespace asio::experimental::awaitable_operators;
  // The HTTP listener opens first; the first of the three to end decides.
  auto first = co_await (build_http_server(std::move(http_router), http_port) ||
                         build_https_server(std::move(https_router), https_port) ||
                         exit_watch(std::move(exit_receiver)));
  co_return std::visit([](std::string& s) { return std::move(s); }, first);
}

// The order matters: the environment variables come before the first use of ROOT_PATH here, the
// lock before anything is written, and the directories before the log. The parameters are taken by
// value so that they live in the coroutine's own frame across its suspensions.
http::awaitable<std::string> start_font_server(RunParams p) {
  ::setenv(std::string(utils::kProgramEnvironmentVar).c_str(), p.environment.c_str(), 1);
  ::setenv(std::string(utils::kOsTypeVar).c_str(), p.os_type.c_str(), 1);
  ::setenv(std::string(utils::kRootPathVar).c_str(), p.root_path.c_str(), 1);
  // Before the first folder, log line or file is written for this data root.
  auto lock = utils::lock_data_root(utils::ROOT_PATH.get());
  if (lock.result == utils::RootLock::Result::held)
    co_return fmt::format("another fontdock runs on the data root {}; this one stopped before writing anything",
                          utils::ROOT_PATH->string());
  utils::check_directories();
  utils::init_tracing();
  // Held back until tracing is set up, since the lock attempt comes before there is a log to write
  // to. An unsupported lock is only a warning and the start goes on.
  if (lock.result == utils::RootLock::Result::unsupported)
    log_warn(kTarget, "[start_font_server] Cannot lock the data root {}: {}; a second fontdock on it is not stopped",
             utils::dbg(utils::ROOT_PATH->string()), lock.error);
  config::Config config = config::init_global_config();

  // The two ends part here: the sender goes into the context, the receiver to exit_watch by way of
  // run_servers.
  auto [exit_tx, exit_rx] = utils::exit_signal(co_await asio::this_coro::executor);
  auto context = context::Context::create(co_await asio::this_coro::executor, config, std::move(exit_tx));
  auto router = std::make_shared<http::Router>(controller::create_router(config.upload_limit_size));
  router->with_context(context);
  // Copied after with_context, so that the HTTPS router has the context as well, and before the
  // original is moved into run_servers.
  auto https_router = std::make_shared<const http::Router>(*router);
  co_return co_await run_servers(std::move(router), p.http_port, std::move(https_router), p.https_port,
                                 std::move(exit_rx));
}

// Blocks the calling thread until the service ends. That thread serves the loop too: with 8 usable
// CPUs, 7 workers are started and the caller is the eighth; with 1, there are no workers.
int run(const RunParams& params) {
  unsigned threads = utils::usable_cpus();
  asio::io_context ioc(static_cast<int>(threads));
  std::string error;
  bool done = false;
  // The completion handler may run on any of the loop's threads. It writes error and done without
  // a lock because run reads them only after all workers are joined.
  asio::co_spawn(ioc, start_font_server(params), [&](std::exception_ptr e, std::string text) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        text = ex.what();
      }
    }
    error = std::move(text);
    done = true;
    // Makes each ioc.run() return even if connections or timers are still pending; without it the
    // joins below could wait on them.
    ioc.stop();
  });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& w : workers) w.join();
  // done stays false if the loop returns without the start-up having completed; then nothing is
  // reported and the status is 1.
  if (done) log_error(kCrateTarget, "[run] Failed to start font server: {}", error);
  // The log may be unreadable or not written yet: a failed start is said where it is seen. So
  // is the end with the data root, whose log went with it.
  if (done && error == kUserDeleteProgram)
    std::fprintf(stderr, "fontdock: %s: the data root %s is gone\n", error.c_str(), params.root_path.c_str());
  else if (done)
    std::fprintf(stderr, "fontdock: %s\n", error.c_str());
  context::shutdown_parse_pool();
  // Runs queued jobs to their end and joins the pool's threads. This has to happen while ioc still
  // exists, because finishing jobs post their handlers to its executor.
  utils::shutdown_blocking_pool();
  // Removal of the data root is the one normal end; anything else is a failure.
  return done && error == kUserDeleteProgram ? 0 : 1;
}

}  // namespace fontdock
