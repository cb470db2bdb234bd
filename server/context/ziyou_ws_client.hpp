#pragma once
// Client of DodivUzad's local WebSocket service: which fonts are activated.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/utils/json_reader.hpp"

namespace fontdock::context {

struct WsFontItem {
  std::string path;  // also read under "filePath"
};

struct WsResponse {
  std::string action;
  std::optional<std::string> error;
  std::optional<std::vector<WsFontItem>> fonts;
};

// Where and how patiently the client asks; the defaults are DodivUzad's.
struct ZiyouWsLimits {
  std::string host = "127.0.0.1";
  std::uint16_t port = 59556;
  std::string target = "/fonts";
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds frame_read{10000};
  std::chrono::milliseconds pause_step{500};
  // A longer message fails the attempt before its payload is read: any local
  // process may hold the port while DodivUzad is not running.
  std::size_t max_reply = std::size_t{64} << 20;
};

// Holds no state: every call opens and closes its own connection.
class ZiyouWsClient {
 public:
  using Result = std::variant<std::vector<std::string>, std::string>;  // paths, or the error text

  // Three attempts with pauses between; the last attempt's error on failure.
  boost::asio::awaitable<Result> get_activated_fonts() const;
  boost::asio::awaitable<Result> get_activated_fonts(const ZiyouWsLimits& limits) const;
};

// True when the path, ASCII letters lowered, names DodivUzad's folders.
bool is_ziyou_font_path(std::string_view path);

}  // namespace fontdock::context

template <>
struct fontdock::json::Record<fontdock::context::WsFontItem> {
  static constexpr std::string_view name = "WsFontItem";
  static constexpr auto fields =
      std::make_tuple(json::field("path", "filePath", &fontdock::context::WsFontItem::path));
};

template <>
struct fontdock::json::Record<fontdock::context::WsResponse> {
  static constexpr std::string_view name = "WsResponse";
  static constexpr auto fields = std::make_tuple(json::field("action", &fontdock::context::WsResponse::action),
                                                 json::field("error", &fontdock::context::WsResponse::error),
                                                 json::field("fonts", &fontdock::context::WsResponse::fonts));
};
