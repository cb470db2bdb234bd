#pragma once
// HTTP/2 connections (prior-knowledge h2c and h2 over TLS), framed by nghttp2.
// Only the listener includes this; the session template is instantiated in
// http2.cpp for the two stream types the listener uses.
#include "server/http/router.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <memory>
#include <string_view>

namespace fontdock::http {

// The client connection preface that opens every HTTP/2 connection.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serves one HTTP/2 connection until either side ends it. `received` holds
// bytes already read from the stream (the preface, on the plain port). Every
// stream runs the router in a task of its own on the stream's executor.
template <class Stream>
awaitable<void> serve_http2(Stream& stream, std::shared_ptr<const Router> router, std::string_view scheme,
                            std::string received);

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
extern template awaitable<void> serve_http2(boost::beast::tcp_stream&, std::shared_ptr<const Router>,
                                            std::string_view, std::string);
extern template awaitable<void> serve_http2(TlsStream&, std::shared_ptr<const Router>, std::string_view,
                                            std::string);

}  // namespace fontdock::http
