#pragma once
// HTTP/2 connections (prior-knowledge h2c and h2 over TLS), framed by nghttp2.
// Only the listener and its tests include this; the session template is
// instantiated in http2.cpp for the two stream types the listener uses.
#include "server/http/router.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <memory>
#include <string_view>

namespace fontdock::http {

// The client connection preface that opens every HTTP/2 connection.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// How long a connection waits for its peer: the bounds of HTTP/1.1. Tests
// shorten them.
struct Http2Timeouts {
  // No stream open and nothing received; a request's header block not ended.
  std::chrono::milliseconds idle{75'000};
  // One write, one wait for body bytes, or an answer that flow control keeps
  // from sending anything, making no progress.
  std::chrono::milliseconds io{60'000};
};

// Serves one HTTP/2 connection until either side ends it. `received` holds
// bytes already read from the stream (the preface, on the plain port). Every
// stream runs the router in a task of its own on the stream's executor.
template <class Stream>
awaitable<void> serve_http2(Stream& stream, std::shared_ptr<const Router> router, std::string_view scheme,
                            std::string received, Http2Timeouts timeouts = {});

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
extern template awaitable<void> serve_http2(boost::beast::tcp_stream&, std::shared_ptr<const Router>,
                                            std::string_view, std::string, Http2Timeouts);
extern template awaitable<void> serve_http2(TlsStream&, std::shared_ptr<const Router>, std::string_view,
                                            std::string, Http2Timeouts);

}  // namespace fontdock::http
