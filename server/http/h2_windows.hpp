#pragma once
// How much request body each stream of one HTTP/2 connection may have on its
// way or waiting to be read: the receive windows the connection grants.
//
// What is granted, and to which stream:
// - Every stream has `initial` bytes of window from its start (the SETTINGS
//   value), whether or not a handler ever reads it.
// - A stream whose handler asks for bytes when none are waiting is held back
//   by its window: the window doubles, up to `largest`, with the extra taken
//   from `room`, which the connection's streams share. No stream takes more
//   of the room than an even share among the open streams, nor more than is
//   left of it.
// When it comes back:
// - Bytes a handler takes are granted again to the same stream; the stream's
//   share of the room comes back when the stream closes.
// - The connection window comes back as the bytes arrive. It never stops a
//   stream: the streams' windows bound what the connection holds, so a
//   stream that waits (for an upload place, for a handler) holds its own
//   window and none that the others need to make progress.
// So one connection holds at most `bound()` bytes of request body that no
// handler has taken.
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace fontdock::http {

class ReceiveWindows {
 public:
  struct Sizes {
    std::int32_t initial;
    std::int32_t largest;
    std::int32_t room;
    std::uint32_t max_streams;
  };

  explicit ReceiveWindows(Sizes sizes) : sizes_(sizes) {}

  // A stream began: it has the initial window.
  void open(std::int32_t id);
  // The stream's handler waits for bytes and none are there: the stream's new,
  // larger window, or nullopt when it keeps the one it has.
  std::optional<std::int32_t> starved(std::int32_t id);
  // The stream closed: its share of the room is free again.
  void close(std::int32_t id);

  // The stream's window; 0 for a stream that is not open.
  std::int32_t window(std::int32_t id) const;
  // The room not lent to any stream.
  std::int32_t room_left() const { return sizes_.room - lent_; }
  // The most body bytes the open streams may hold between them.
  std::int64_t bound() const {
    return std::int64_t(sizes_.max_streams) * sizes_.initial + sizes_.room;
  }
  // A connection window that the streams can never use up between two of its
  // updates (nghttp2 sends one when half of it has come back).
  std::int32_t connection_window() const { return static_cast<std::int32_t>(2 * bound()); }

 private:
  Sizes sizes_;
  std::unordered_map<std::int32_t, std::int32_t> windows_;
  std::int32_t lent_ = 0;  // windows beyond `initial`, added up
};

}  // namespace fontdock::http
