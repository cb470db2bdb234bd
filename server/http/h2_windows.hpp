#pragma once
// How much request body the streams of one HTTP/2 connection may have on
// their way or waiting to be read: the receive windows the service grants
// (the service's figures: utils/shares.hpp).
//
// - A stream starts with no window (the SETTINGS value is 0): whatever its
//   handler does, the stream costs no body memory until the handler asks for
//   bytes. Until the client acknowledges the settings it has the protocol's
//   default instead, and the connection window stays at its default too, so
//   all the streams of a connection that never acknowledges them can send no
//   more than that between them.
// - A stream whose handler asks for bytes when none are waiting is held back
//   by its window: it gets the first size, then twice what it has, up to the
//   largest, no more than an even share of what its connection may hold among
//   the connection's open streams.
// - What a connection's windows add up to comes first out of its own window,
//   then out of the room that all connections share, up to its share of it.
//   So every connection can always take some body, however much the others
//   hold; one whose streams find nothing left (their own window is in use and
//   the room is empty) wait in line, holding nothing, until room comes back.
// - Bytes a handler takes are granted again to the same stream, and go back
//   to the connection window as well; the stream's window goes back when the
//   stream closes. The connection window is large enough never to stop a
//   stream that has a window of its own, so a stream that waits (for a
//   handler, say) holds only its own window.
// So the connections hold between them at most the room's size of request
// body that no handler has taken, besides each connection's own window.
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "server/utils/room.hpp"

namespace fontdock::http {

class ReceiveWindows {
 public:
  struct Sizes {
    std::int32_t first;    // a stream's first window
    std::int32_t largest;  // the most one stream's window grows to
    std::int32_t own;      // what the connection's windows may take beyond the room
  };

  // `room` is shared with the other connections, each under its own number.
  ReceiveWindows(Sizes sizes, utils::Room& room, std::uint64_t connection)
      : sizes_(sizes), held_(room, connection, static_cast<std::size_t>(sizes.own)) {}
  ReceiveWindows(const ReceiveWindows&) = delete;
  ReceiveWindows& operator=(const ReceiveWindows&) = delete;

  // A stream began, with no window.
  void open(std::int32_t id) { windows_.try_emplace(id, 0); }
  // The stream closed: its window goes back.
  void close(std::int32_t id);
  // The client acknowledged the settings: windows are the service's to grant.
  void settings_acknowledged() { acknowledged_ = true; }
  bool acknowledged() const { return acknowledged_; }

  // The stream's handler waits for bytes and none are there: the stream's new,
  // larger window, or nullopt when it keeps the one it has. One that has none
  // and gets none waits in line for one.
  std::optional<std::int32_t> want(std::int32_t id);
  // Grants the streams in line their windows, in order, while there is room:
  // `granted(id, window)` for each, and `still_wants(id)` tells whether one
  // still waits for it. False when some still wait for the room.
  bool grant_waiting(const std::function<bool(std::int32_t)>& still_wants,
                     const std::function<void(std::int32_t, std::int32_t)>& granted);
  // The stream waits in line for room (not for its client).
  bool waits_for_room(std::int32_t id) const { return acknowledged_ && waiting_.contains(id); }
  // Calls `wake` once, on no particular thread, after room comes back; false
  // (and no call) when some is there already.
  bool call_when_back(std::function<void()> wake) { return held_.call_when_back(std::move(wake)); }

  // The stream's window; 0 for a stream that is not open.
  std::int32_t window(std::int32_t id) const;
  // The windows of this connection's streams, added up.
  std::int64_t held() const { return static_cast<std::int64_t>(held_.held()); }
  // The most this connection's streams may hold between them.
  std::int64_t bound() const { return static_cast<std::int64_t>(held_.bound()); }
  // A connection window that the streams' windows can never use up between
  // two of its updates (nghttp2 sends one when half of it has come back).
  std::int32_t connection_window() const { return static_cast<std::int32_t>(4 * bound()); }

 private:
  // The stream's window grown, when it can be.
  std::optional<std::int32_t> grow(std::int32_t id);

  Sizes sizes_;
  utils::Allowance held_;  // the windows added up
  bool acknowledged_ = false;
  std::unordered_map<std::int32_t, std::int32_t> windows_;
  std::deque<std::int32_t> line_;  // streams waiting for a window, in order
  std::unordered_set<std::int32_t> waiting_;  // those of them still open
};

}  // namespace fontdock::http
