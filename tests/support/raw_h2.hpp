#pragma once
// An HTTP/2 client written frame by frame, for what no library client sends:
// floods, resets in the same write as their request, windows held shut,
// header blocks that never end.
#include <nghttp2/nghttp2.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/process.hpp"

namespace fontdock::testing {

inline bool connect_loopback(std::uint16_t port, int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopback(port);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// One connection written frame by frame. It reads what the server sends while
// it writes, so that a server which stops reading cannot stall it, and notes
// each frame's type, what each stream received and any GOAWAY.
class RawH2 {
 public:
  // `settings`: the payload of the client's first SETTINGS frame.
  explicit RawH2(std::uint16_t port, std::string_view settings = {})
      : authority_("127.0.0.1:" + std::to_string(port)) {
    connected_ = connect_loopback(port, fd_);
    pending_ = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(NGHTTP2_SETTINGS, 0, 0, settings);
  }
  ~RawH2() { ::close(fd_); }

  static std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string f;
    auto n = static_cast<std::uint32_t>(payload.size());
    f += static_cast<char>(n >> 16), f += static_cast<char>(n >> 8), f += static_cast<char>(n);
    f += static_cast<char>(type), f += static_cast<char>(flags);
    f += be32(stream);
    return f + std::string(payload);
  }
  static std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  }
  // One SETTINGS parameter, as a SETTINGS payload holds it.
  static std::string setting(std::uint16_t id, std::uint32_t value) {
    return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + be32(value);
  }
  // A request head in HPACK: indexed method and scheme, literal path and
  // authority; a POST carries an upload form's content type.
  std::string head(bool post, std::string_view path) const {
    std::string block = post ? "\x83\x86" : "\x82\x86";
    auto literal = [&](char index, std::string_view v) { block += index, block += static_cast<char>(v.size()), block += v; };
    literal('\x04', path);
    literal('\x01', authority_);
    if (post) block += "\x0f\x10", block += static_cast<char>(kFormType.size()), block += kFormType;
    return block;
  }
  static constexpr std::string_view kFormType = "multipart/form-data; boundary=b";

  // Writes `bytes` after what is still unsent; false when the server closed first.
  bool send(std::string bytes, const std::function<void()>& each_turn = [] {}) {
    pending_ += bytes;
    return exchange([&] { return pending_.empty(); }, each_turn) && pending_.empty();
  }
  // Adds `bytes` to what goes out during the next wait or send.
  void queue(std::string_view bytes) { pending_ += bytes; }
  // Reads until `done` holds or the server closes; false after 30 s.
  bool wait(const std::function<bool()>& done, const std::function<void()>& each_turn = [] {}) {
    return exchange(done, each_turn);
  }

  struct Stream {
    std::size_t data = 0;         // DATA payload bytes
    bool ended = false;           // END_STREAM received
    std::optional<std::uint32_t> reset;  // RST_STREAM's error code
  };

  bool closed = false;
  std::optional<std::uint32_t> goaway;  // the error code of the last GOAWAY
  std::uint32_t goaway_last_stream = 0;
  std::map<int, int> received;          // frames by type
  std::uint64_t connection_window_added = 0;  // by WINDOW_UPDATE frames on the connection
  std::map<std::uint32_t, Stream> streams;

 private:
  bool exchange(const std::function<bool()>& done, const std::function<void()>& each_turn) {
    if (!connected_) return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && !closed && std::chrono::steady_clock::now() < until) {
      each_turn();
      pollfd p{fd_, static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)), 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[64 * 1024];
        auto r = ::recv(fd_, buf, sizeof buf, 0);
        if (r <= 0) {
          closed = true;
          break;
        }
        parse(std::string_view(buf, static_cast<std::size_t>(r)));
      }
      if (!pending_.empty() && (p.revents & POLLOUT)) {
        auto w = ::send(fd_, pending_.data(), std::min<std::size_t>(pending_.size(), 256 * 1024), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && errno != EAGAIN) {
          closed = true;
          break;
        }
        if (w > 0) pending_.erase(0, static_cast<std::size_t>(w));
      }
    }
    return done() || closed;
  }

  void parse(std::string_view bytes) {
    in_ += bytes;
    std::size_t at = 0;
    while (in_.size() - at >= 9) {
      auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(in_[at + i]); };
      auto word = [&](std::size_t i) {
        return (std::uint32_t(byte(i)) << 24) | (std::uint32_t(byte(i + 1)) << 16) | (std::uint32_t(byte(i + 2)) << 8) |
               byte(i + 3);
      };
      std::size_t len = (std::size_t(byte(0)) << 16) | (std::size_t(byte(1)) << 8) | byte(2);
      if (in_.size() - at < 9 + len) break;
      int type = byte(3);
      std::uint32_t id = word(5) & 0x7fffffffu;
      ++received[type];
      if (type == NGHTTP2_GOAWAY && len >= 8) {
        goaway_last_stream = word(9) & 0x7fffffffu;
        goaway = word(13);
      }
      if (type == NGHTTP2_DATA) streams[id].data += len;  // no padding from this server
      if ((type == NGHTTP2_DATA || type == NGHTTP2_HEADERS) && (byte(4) & NGHTTP2_FLAG_END_STREAM)) streams[id].ended = true;
      if (type == NGHTTP2_RST_STREAM && len == 4) streams[id].reset = word(9);
      if (type == NGHTTP2_WINDOW_UPDATE && id == 0 && len == 4) connection_window_added += word(9) & 0x7fffffffu;
      at += 9 + len;
    }
    in_.erase(0, at);
  }

  std::string authority_;
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
  std::string in_;
};

}  // namespace fontdock::testing
