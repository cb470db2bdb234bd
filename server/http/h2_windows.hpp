#pragma once
// How much request body the streams of HTTP/2 connections may have on their
// way or waiting to be read: the receive windows the service grants.
//
// Every window comes out of one room that the connections of the process
// share (utils::Room), of which one connection takes at most its share:
// - A stream starts with no window (the SETTINGS value is 0): whatever its
//   handler does, the stream costs no body memory until the handler asks for
//   bytes.
// - A stream whose handler asks for bytes when none are waiting is held back
//   by its window: it gets `first`, then twice what it has, up to `largest`.
//   No stream takes more than an even share of its connection's share among
//   the connection's open streams, nor more than the room has left.
// - A stream that gets nothing (the room, or its connection's share, is used
//   up) waits, still at no cost, until the room calls back.
// When it comes back:
// - Bytes a handler takes are granted again to the same stream; the stream's
//   window goes back to the room when the stream closes.
// - The connection window comes back as the bytes arrive. It never stops a
//   stream: the streams' windows bound what is held, so a stream that waits
//   (for an upload place, for a handler) holds its own window and none that
//   the others need to make progress.
// So the connections hold between them at most the room's size of request
// body that no handler has taken, one connection at most its share, besides
// what a client may send before it has the service's settings (the protocol's
// default window, 64 KiB, on a new connection).
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "server/utils/room.hpp"

namespace fontdock::http {

class ReceiveWindows {
 public:
  struct Sizes {
    std::int32_t first;
    std::int32_t largest;
  };
  // What a client may send on a new connection before it has the settings.
  static constexpr std::int32_t kDefaultWindow = 65535;

  // `room` is shared with the other connections, each under its own number.
  ReceiveWindows(Sizes sizes, utils::Room& room, std::uint64_t connection)
      : sizes_(sizes), room_(room), connection_(connection) {}
  ~ReceiveWindows() { room_.give_back(connection_, static_cast<std::size_t>(held_)); }
  ReceiveWindows(const ReceiveWindows&) = delete;
  ReceiveWindows& operator=(const ReceiveWindows&) = delete;

  // A stream began, with no window.
  void open(std::int32_t id);
  // The stream's handler waits for bytes and none are there: the stream's new,
  // larger window, or nullopt when it keeps the one it has.
  std::optional<std::int32_t> starved(std::int32_t id);
  // The stream closed: its window goes back to the room.
  void close(std::int32_t id);
  // Calls `wake` once, on no particular thread, after room comes back; false
  // (and no call) when some is there already.
  bool call_when_back(std::function<void()> wake) { return room_.call_when_back(connection_, std::move(wake)); }

  // The stream's window; 0 for a stream that is not open.
  std::int32_t window(std::int32_t id) const;
  // The windows of this connection's streams, added up.
  std::int64_t held() const { return held_; }
  // The most this connection's streams may hold between them.
  std::int64_t bound() const { return static_cast<std::int64_t>(room_.share()) + kDefaultWindow; }
  // A connection window that the streams can never use up between two of its
  // updates (nghttp2 sends one when half of it has come back).
  std::int32_t connection_window() const { return static_cast<std::int32_t>(2 * bound()); }

 private:
  Sizes sizes_;
  utils::Room& room_;
  std::uint64_t connection_;
  std::unordered_map<std::int32_t, std::int32_t> windows_;
  std::int64_t held_ = 0;
};

}  // namespace fontdock::http
