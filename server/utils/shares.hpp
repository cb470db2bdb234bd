#pragma once
// What one upload, one connection and all clients together may hold of the
// service, each figure written once: the upload route and the HTTP/2 session
// take their places and room from here.
//
// Upload places, the descriptors that uploads write their files through:
// - all clients: an eighth of the open-file limit, 4 to 256, so that the rest
//   stays for connections and the service's own files;
// - one connection: half of them at once.
//   An upload holds a place while it writes: from a write until it has
//   written nothing for kUploadTurn (a client that sends a byte now and then
//   writes nothing), and, while uploads of other connections wait, for a
//   turn at a time. A free place goes to the connection that holds the
//   fewest, so another connection's upload waits for one turn at most.
//
// Upload buffers, the bytes of a font part that are not on disk yet:
// - one upload: kUploadFirstBuffer of its own, grown while its client sends
//   faster than the disk takes them, up to kUploadLargestBuffer;
// - all clients: the growth comes out of kUploadRoom, one connection's at most
//   kUploadConnectionShare. When the room runs short, the buffers of the
//   uploads that wait for their clients go to disk, those that have been
//   filling longest (a turn at least) first.
//
// HTTP/2 request body that no handler has read yet, or that a client may
// still send (the receive windows, see h2_windows.hpp):
// - one stream: none until its handler reads, then kStreamFirstWindow,
//   growing while the handler reads up to kStreamLargestWindow; what arrived
//   is held until the handler reads it, and its buffer goes once the handler
//   has read it all and waited a second for more;
// - one connection: kConnectionOwnWindow of its own, which is also all that a
//   client may send before it acknowledges the settings, and up to
//   kConnectionWindowShare more out of the room;
// - all clients: the room, kBodyRoom.
//
// HTTP/2 request header blocks, held until their streams have closed and
// their handlers returned:
// - one stream: kHeaderBlockLargest;
// - one connection: kHeaderBlockLargest of its own, and up to kHeaderShare
//   more out of the room;
// - all clients: the room, kHeaderRoom.
// A stream whose header block finds none left is refused (REFUSED_STREAM),
// which its client may send again.
//
// HTTP/2 handlers running at once:
// - one connection: kHandlersPerConnection, of which kHandlersOwn are its own;
// - all clients: those beyond their own come out of kHandlerRoom.
// A connection thus always has room to answer and to take an upload, however
// many others hold what they may.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "server/utils/room.hpp"
#include "server/utils/slots.hpp"

namespace fontdock::shares {

inline constexpr std::chrono::milliseconds kUploadTurn{250};

inline constexpr std::size_t kUploadFirstBuffer = 4 * 1024;
inline constexpr std::size_t kUploadLargestBuffer = 1024 * 1024;
// Uploads waiting for a place hold full buffers meanwhile: at 4 MiB, 100
// uploads on 100 connections wrote in pieces so small that they took a sixth
// longer and a fifth more processor time. (Half of the room for one
// connection slows many uploads on one connection by a fifth: fewer of them
// hold a whole part, more write theirs in pieces.)
inline constexpr std::size_t kUploadRoom = 16 * 1024 * 1024;
inline constexpr std::size_t kUploadConnectionShare = kUploadRoom / 4 * 3;

inline constexpr std::int32_t kStreamFirstWindow = 32 * 1024;
inline constexpr std::int32_t kStreamLargestWindow = 2 * 1024 * 1024;
inline constexpr std::int32_t kConnectionOwnWindow = 65535;  // the protocol's default window
inline constexpr std::size_t kConnectionWindowShare = 8 * 1024 * 1024;
inline constexpr std::size_t kBodyRoom = 64 * 1024 * 1024;

inline constexpr std::size_t kHeaderBlockLargest = 64 * 1024;
inline constexpr std::size_t kHeaderShare = 1024 * 1024;
inline constexpr std::size_t kHeaderRoom = 16 * 1024 * 1024;

inline constexpr std::size_t kHandlersPerConnection = 100;
inline constexpr std::size_t kHandlersOwn = 8;
inline constexpr std::size_t kHandlerRoom = 4096;

// The upload places, each connection counted under its own number.
utils::Slots& upload_places();
// The room that upload buffers grow out of.
utils::Room& upload_room();
// The room that HTTP/2 receive windows beyond a connection's own come out of.
utils::Room& body_room();
// The room that HTTP/2 header blocks beyond a connection's own come out of.
utils::Room& header_room();
// The room that HTTP/2 handlers beyond a connection's own come out of.
utils::Room& handler_room();

}  // namespace fontdock::shares
