#include "server/context/ziyou_ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <random>

#include "server/utils/debug_form.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/ziyou_data.hpp"

namespace fontdock::context {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;

constexpr std::string_view kTarget = "vellox_service_core::server::context::ziyou_ws_client";
constexpr int kAttempts = 3;
constexpr std::string_view kDeadline = "deadline has elapsed";
constexpr std::string_view kAuthMessage = R"({"action":"auth","role":"third party"})";
constexpr std::string_view kActivatedMessage = R"({"action":"activated"})";

std::string too_big_text(const ZiyouWsLimits& limits) {
  return "reply larger than " + std::to_string(limits.max_reply) + " bytes";
}

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string error_text(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return std::string(kDeadline);
  return ec.message();
}

// What the per-frame watchdog may touch. Its handler can already be queued
// when the read completes, and cancelling no longer stops it then; so it
// holds this state, not the waiter's frame, and acts only while the arming
// it belongs to is the current one and the wait has not ended.
struct FrameWatch {
  tcp::socket* socket = nullptr;  // cleared when the wait ends
  std::uint64_t arming = 0;
  bool timed_out = false;
};

// Waits for the reply with the given action; other text replies and
// non-text frames are passed over, each frame with its own limit. The
// watchdog runs on the exchange's strand and closes the socket when a limit
// passes, which also ends the closing handshake Beast runs on a close frame
// (that wait lies below the stream's own deadline).
asio::awaitable<std::variant<WsResponse, std::string>> wait_for(Ws& ws, std::string_view action, bool log_frames,
                                                                 const ZiyouWsLimits& limits) {
  auto ex = co_await asio::this_coro::executor;
  auto watch = std::make_shared<FrameWatch>();
  watch->socket = &beast::get_lowest_layer(ws).socket();
  asio::steady_timer watchdog(ex);
  bool got_close = false;
  auto arm = [&] {
    watchdog.expires_after(limits.frame_read);
    watchdog.async_wait([watch, arming = ++watch->arming](const beast::error_code& ec) {
      if (ec || arming != watch->arming || !watch->socket) return;
      watch->timed_out = true;
      beast::error_code ignored;
      watch->socket->close(ignored);
    });
  };
  auto disarm = [&] {
    ++watch->arming;
    watchdog.cancel();
  };
  ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::close)
      got_close = true;
    else
      arm();  // a ping or pong is a frame of its own
  });
  // However the wait ends, nothing queued may reach the stream or this frame.
  struct End {
    Ws& ws;
    FrameWatch& watch;
    ~End() {
      watch.socket = nullptr;
      ++watch.arming;
      ws.control_callback();
    }
  } end{ws, *watch};
  while (true) {
    beast::flat_buffer buffer;
    arm();
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    disarm();
    // The watchdog may have closed the socket while a complete frame was
    // already on its way here: the limit passed all the same.
    if (watch->timed_out) co_return std::string(kDeadline);
    if (ec) {
      if (got_close || ec == websocket::error::closed || ec == asio::error::eof)
        co_return std::string("WebSocket stream ended unexpectedly");
      if (ec == websocket::error::message_too_big) co_return too_big_text(limits);
      co_return error_text(ec);
    }
    if (!ws.got_text()) continue;
    std::string text = beast::buffers_to_string(buffer.data());
    if (log_frames) log_info(kTarget, "[ZiyouWsClient] Auth raw response: {}", text);
    std::string err;
    auto reply = json::try_parse<WsResponse>(text, &err);
    if (!reply) co_return err;
    if (reply->action != action) continue;
    co_return std::move(*reply);
  }
}

// A close frame without code or reason, sent straight on the socket so
// nothing waits for the service's own close frame.
void send_close_and_release(Ws& ws) {
  auto& socket = beast::get_lowest_layer(ws).socket();
  static thread_local std::minstd_rand rng{std::random_device{}()};
  std::uint32_t mask = static_cast<std::uint32_t>(rng());
  std::array<unsigned char, 6> frame{0x88, 0x80, static_cast<unsigned char>(mask >> 24),
                                     static_cast<unsigned char>(mask >> 16), static_cast<unsigned char>(mask >> 8),
                                     static_cast<unsigned char>(mask)};
  beast::error_code ec;
  socket.non_blocking(true, ec);
  socket.send(asio::buffer(frame), 0, ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

asio::awaitable<ZiyouWsClient::Result> exchange(const ZiyouWsLimits& limits) {
  std::string endpoint = "ws://" + limits.host + ":" + std::to_string(limits.port) + limits.target;
  log_info(kTarget, "[ZiyouWsClient] Connecting to {}", endpoint);
  auto ex = co_await asio::this_coro::executor;
  Ws ws(ex);
  // A plain opening handshake: no user agent or other header of our own.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  auto& lowest = beast::get_lowest_layer(ws);
  beast::error_code addr_ec;
  tcp::endpoint peer(asio::ip::make_address(limits.host, addr_ec), limits.port);
  if (addr_ec) co_return error_text(addr_ec);
  lowest.expires_after(limits.connect);
  if (auto [ec] = co_await lowest.async_connect(peer, use_tuple); ec) co_return error_text(ec);
  std::string host = limits.host + ":" + std::to_string(limits.port);
  if (auto [ec] = co_await ws.async_handshake(host, limits.target, use_tuple);
      ec)
    co_return error_text(ec);
  lowest.expires_never();
  ws.read_message_max(limits.max_reply);
  log_info(kTarget, "[ZiyouWsClient] WebSocket connected");

  auto body = [&]() -> asio::awaitable<ZiyouWsClient::Result> {
    log_info(kTarget, "[ZiyouWsClient] Sending auth message");
    ws.text(true);
    lowest.expires_after(limits.frame_read);
    if (auto [ec, n] = co_await ws.async_write(asio::buffer(kAuthMessage), use_tuple); ec) co_return error_text(ec);
    lowest.expires_never();
    auto auth = co_await wait_for(ws, "auth", true, limits);
    if (auto* err = std::get_if<std::string>(&auth)) co_return std::move(*err);
    const auto& auth_reply = std::get<WsResponse>(auth);
    if (auth_reply.error && !auth_reply.error->empty())
      co_return "Authentication failed: " + *auth_reply.error;
    log_info(kTarget, "[ZiyouWsClient] Authentication successful");
    log_info(kTarget, "[ZiyouWsClient] Auth succeeded, now requesting activated fonts");

    lowest.expires_after(limits.frame_read);
    if (auto [ec, n] = co_await ws.async_write(asio::buffer(kActivatedMessage), use_tuple); ec)
      co_return error_text(ec);
    lowest.expires_never();
    log_info(kTarget, "[ZiyouWsClient] Activated fonts request sent");
    auto activated = co_await wait_for(ws, "activated", false, limits);
    if (auto* err = std::get_if<std::string>(&activated)) co_return std::move(*err);
    auto& reply = std::get<WsResponse>(activated);
    if (reply.error) co_return "Get activated fonts failed: " + *reply.error;
    std::vector<std::string> paths;
    if (reply.fonts)
      for (auto& item : *reply.fonts)
        if (is_ziyou_font_path(item.path)) paths.push_back(std::move(item.path));
    log_info(kTarget, "[ZiyouWsClient] Received {} activated font paths", paths.size());
    co_return paths;
  };
  auto result = co_await body();
  log_info(kTarget, "[ZiyouWsClient] Closing WebSocket connection");
  send_close_and_release(ws);
  co_return result;
}

}  // namespace

bool is_ziyou_font_path(std::string_view path) {
  std::string lowered = utils::ascii_lower(path);
  return lowered.find("dodivuzad") != std::string::npos || lowered.find("varuzaru") != std::string::npos;
}

asio::awaitable<ZiyouWsClient::Result> ZiyouWsClient::get_activated_fonts() const {
  ZiyouWsLimits limits;  // named: GCC 12 may destroy a co_await temporary twice
  auto call = get_activated_fonts(limits);
  co_return co_await std::move(call);
}

asio::awaitable<ZiyouWsClient::Result> ZiyouWsClient::get_activated_fonts(const ZiyouWsLimits& limits) const {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::string last_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    log_info(kTarget, "[ZiyouWsClient] Attempt {}/{}", attempt, kAttempts);
    auto attempt_op = asio::co_spawn(strand, exchange(limits), asio::use_awaitable);
    auto result = co_await std::move(attempt_op);
    if (auto* paths = std::get_if<std::vector<std::string>>(&result)) {
      log_info(kTarget, "[ZiyouWsClient] Attempt {} succeeded, got {} activated font paths: {}", attempt,
               paths->size(), utils::dbg(*paths));
      co_return result;
    }
    last_error = std::get<std::string>(result);
    // An oversized reply is no passing hiccup of the service: it says so louder.
    if (last_error == too_big_text(limits))
      log_error(kTarget, "[ZiyouWsClient] Attempt {} failed: {}", attempt, last_error);
    else
      log_warn(kTarget, "[ZiyouWsClient] Attempt {} failed: {}", attempt, last_error);
    if (attempt < kAttempts) {
      asio::steady_timer pause(co_await asio::this_coro::executor, limits.pause_step * attempt);
      co_await pause.async_wait(use_tuple);
    }
  }
  co_return last_error;
}

}  // namespace fontdock::context
