#pragma once
// The plain and TLS listeners. Every accepted connection runs in a task of its
// own and hands each request to the router.
#include "server/http/router.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fontdock::http {

// A listener that could not be opened; `what()` is the system's error text.
class ListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Opaque TLS server configuration built from PEM texts.
struct TlsConfig;

struct TlsCredentials {
  std::shared_ptr<TlsConfig> config;
  std::vector<std::string> host_names;  // DNS names of the server certificate
};

// Why a TLS pair was refused, and which of its texts is at fault.
class TlsError : public std::runtime_error {
 public:
  enum class Part { certificate, key, pair };
  TlsError(Part part, const std::string& what) : std::runtime_error(what), part(part) {}
  Part part;
};

// Builds the TLS configuration (TLS 1.2 and 1.3, no client certificates) from
// a PEM certificate chain (server certificate first) and a PEM private key.
// Throws TlsError with the loader's text; a key text holding no private key,
// or more than one, fails with "private key format not supported".
TlsCredentials load_tls_credentials(const std::string& chain_pem, const std::string& key_pem);

// Opens a listener on 127.0.0.1:port (throws ListenError), then accepts for
// ever. Only returns by an exception or cancellation.
awaitable<void> serve_plain(std::shared_ptr<const Router> router, std::uint16_t port);
awaitable<void> serve_tls(std::shared_ptr<const Router> router, std::uint16_t port,
                          std::shared_ptr<TlsConfig> tls);

}  // namespace fontdock::http
