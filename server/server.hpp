#pragma once
// Start-up of the font service and the life of its two servers.
#include "server/http/router.hpp"
#include "server/utils/exit_signal.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace fontdock {

// Process exit status; the data root's removal ends the service normally.
enum class Outcome { ended, failed };

struct RunParams {
  std::string environment;  // "prod"
  std::string os_type;      // "mac"
  std::string root_path;    // the data root
  std::uint16_t http_port;
  std::uint16_t https_port;
};

// Builds the runtime, drives the start-up to its end and returns the exit status.
int run(const RunParams& params);

// The whole start-up; completes with the error text that ended the servers.
http::awaitable<std::string> start_font_server(RunParams params);

// Runs both servers and the exit watch; the first error of the three ends it.
http::awaitable<std::string> run_servers(std::shared_ptr<const http::Router> http_router,
                                         std::uint16_t http_port,
                                         std::shared_ptr<const http::Router> https_router,
                                         std::uint16_t https_port, utils::ExitReceiver exit_receiver);

// Complete only with an error text.
http::awaitable<std::string> build_http_server(std::shared_ptr<const http::Router> router, std::uint16_t port);
http::awaitable<std::string> build_https_server(std::shared_ptr<const http::Router> router, std::uint16_t port);

// Where the HTTPS credentials are read from: FONTDOCK_TLS_CERT / FONTDOCK_TLS_KEY,
// by default ssl/fontdock.crt and ssl/fontdock.key under the data root.
std::string tls_cert_path();
std::string tls_key_path();

}  // namespace fontdock
