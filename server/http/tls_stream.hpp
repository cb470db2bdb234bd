#pragma once
// HTTP/1.1 over TLS after the handshake. asio's TLS stream moves one record
// (16 KiB) per socket read or write, each a trip through the runtime; here the
// session, once its handshake is done, reads and writes through buffers of
// its own, so one socket call carries as many records as there are.
// Only the listener includes this.
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace fontdock::http {

// The TLS session with its transport buffers: ciphertext received and not yet
// decrypted, and ciphertext produced and not yet sent.
class TlsSession {
 public:
  // Takes `ssl` over from the transport that did its handshake, with the
  // received bytes that transport still holds; the session keeps a reference
  // to `ssl`, so that transport may go. Null when it holds output that was
  // not sent: then the session cannot move.
  static std::unique_ptr<TlsSession> adopt(SSL* ssl);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  enum class Status { ok, want_input, closed, failed };
  // Decrypts into `out` as much as the received bytes give; `got` counts it.
  Status decrypt(std::span<char> out, std::size_t& got, boost::system::error_code& ec);
  // Encrypts all of `in` into the output.
  bool encrypt(std::span<const char> in, boost::system::error_code& ec);
  // Queues the close_notify alert.
  void close_notify();

  // Room for at least `min` received bytes, then how many arrived.
  std::span<char> input_room(std::size_t min);
  void commit_input(std::size_t n) { in_end_ += n; }
  // Frees the input buffer when it is empty and larger than `room`: a
  // connection waiting for its client keeps no room sized for the last body.
  // True when it did.
  bool shrink_empty_input(std::size_t room);
  std::size_t output_capacity() const { return out_.capacity(); }
  // Frees what the connection needs only while it reads or writes: the
  // output and staging buffers when empty, and OpenSSL's record buffers.
  void release_idle_buffers();

  std::span<const char> output() const { return {out_.data(), out_.size()}; }
  void clear_output() { out_.clear(); }
  // Room for `n` more bytes of output, in a spare buffer when there is one.
  void reserve_output(std::size_t n);
  // Plaintext gathered for one write.
  std::vector<char>& staging() { return staging_; }

 private:
  explicit TlsSession(SSL* ssl) : ssl_(ssl) {}
  static int bio_read(BIO* b, char* data, std::size_t size, std::size_t* done);
  static int bio_write(BIO* b, const char* data, std::size_t size, std::size_t* done);
  static long bio_ctrl(BIO* b, int cmd, long num, void* ptr);
  static BIO_METHOD* bio_method();

  SSL* ssl_;
  BIO* bio_ = nullptr;
  std::unique_ptr<char[]> in_;  // not zeroed: it is filled before it is read
  std::size_t in_size_ = 0, in_begin_ = 0, in_end_ = 0;
  std::vector<char> out_;
  std::vector<char> staging_;
};

// A Beast stream over a TlsSession and the connection's TCP stream, whose
// time-outs apply to every socket operation.
class TlsStream11 {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  // Socket reads take up to this much at once (asio's stream: one record).
  static constexpr std::size_t kReadPiece = 64 * 1024;
  // A wait for the client starts with this much room, enough for most
  // requests; a body that streams in then gets kReadPiece.
  static constexpr std::size_t kWaitRoom = 4 * 1024;
  // Plaintext encrypted per socket write; bounds the output and staging
  // buffers, which a long answer reuses.
  static constexpr std::size_t kWritePiece = 256 * 1024;
  static constexpr std::size_t kRecord = 16 * 1024;  // the largest TLS record's plaintext
  // What a record adds to its plaintext (header, nonce, tag) is less than this.
  static constexpr std::size_t kRecordOverhead = 32;

  // A connection that waits this long for its client gives back its small
  // buffers too; one that is asked again sooner keeps them.
  static constexpr std::chrono::milliseconds kIdleRelease{500};

  TlsStream11(boost::beast::tcp_stream& next, TlsSession& session)
      : next_(next), session_(session), idle_(std::make_shared<IdleWait>(&session)), idle_timer_(next.get_executor()) {}
  ~TlsStream11() { idle_->session = nullptr; }
  TlsStream11(const TlsStream11&) = delete;
  TlsStream11& operator=(const TlsStream11&) = delete;

  executor_type get_executor() { return next_.get_executor(); }
  boost::beast::tcp_stream& next_layer() { return next_; }

  // Reads what is there without waiting: would_block when nothing is.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    return take(buffers, ec, true);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>(*this, buffers), token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBuffers>(*this, buffers), token, next_);
  }

  // Sends close_notify; does not wait for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(ShutdownOp(*this), token, next_);
  }

 private:
  // Sends all the output in as few socket writes as the socket takes: the
  // default condition would split it into pieces of 64 KiB, each a trip
  // through the runtime.
  template <class Handler>
  void send_output(Handler&& handler) {
    auto out = session_.output();
    boost::asio::async_write(
        next_, boost::asio::buffer(out.data(), out.size()),
        [n = out.size()](const boost::system::error_code& ec, std::size_t done) -> std::size_t {
          return ec ? 0 : n - done;
        },
        std::forward<Handler>(handler));
  }

  template <class MutableBuffers>
  std::size_t take(const MutableBuffers& buffers, boost::system::error_code& ec, bool recv_now) {
    std::size_t got = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      std::size_t n = 0;
      bool more = fill({static_cast<char*>(b.data()), b.size()}, n, ec, recv_now);
      got += n;
      if (!more || n < b.size()) break;
    }
    if (got > 0) ec = {};
    return got;
  }

  // Decrypts into `out`; reads the socket without waiting when `recv_now`.
  // False when the stream cannot give more now (`ec` says why, would_block
  // when it only has to wait).
  bool fill(std::span<char> out, std::size_t& got, boost::system::error_code& ec, bool recv_now);

  template <class MutableBuffers>
  struct ReadOp {
    ReadOp(TlsStream11& s, const MutableBuffers& buffers) : s(s), buffers(buffers) {}
    TlsStream11& s;
    MutableBuffers buffers;
    enum { start, flushing, reading, posted } state = start;
    boost::system::error_code result;
    std::size_t got = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (state) {
        case posted:
          return self.complete(result, got);
        case flushing:
          if (ec) return self.complete(ec, 0);
          s.session_.clear_output();
          break;
        case reading:
          s.idle_->waiting = false;
          if (ec) return self.complete(ec, 0);
          s.session_.commit_input(n);
          break;
        case start:
          break;
      }
      // The socket is asked by the asynchronous read below, not here.
      got = s.take(buffers, result, false);
      if (got > 0 || result != boost::asio::error::would_block || boost::asio::buffer_size(buffers) == 0) {
        if (boost::asio::buffer_size(buffers) == 0) result = {};
        if (state != start) return self.complete(result, got);
        // Not from inside the initiating call.
        state = posted;
        return boost::asio::post(s.get_executor(), std::move(self));
      }
      // Handshake messages a read produced go out before waiting.
      if (!s.session_.output().empty()) {
        state = flushing;
        return s.send_output(std::move(self));
      }
      state = reading;
      // Buffers sized for a large answer or body go at once, which that
      // exchange amortises; small ones stay for a quick next request.
      bool large_input = s.session_.shrink_empty_input(kWaitRoom);
      if (large_input || s.session_.output_capacity() > kRecord) s.session_.release_idle_buffers();
      s.begin_wait();
      auto room = s.session_.input_room(kWaitRoom);
      s.next_.async_read_some(boost::asio::buffer(room.data(), room.size()), std::move(self));
    }
  };

  template <class ConstBuffers>
  struct WriteOp {
    WriteOp(TlsStream11& s, const ConstBuffers& buffers) : s(s), buffers(buffers) {}
    TlsStream11& s;
    ConstBuffers buffers;
    bool writing = false;
    std::size_t taken = 0;
    boost::system::error_code result;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      if (writing) {
        s.session_.clear_output();
        return self.complete(ec, ec ? 0 : taken);
      }
      writing = true;
      // One record per buffer would put the header's many small pieces into
      // records of their own: they are gathered to fill a record, and what a
      // large piece holds beyond that is encrypted where it lies.
      auto& plain = s.session_.staging();
      plain.clear();
      std::size_t size = std::min(boost::asio::buffer_size(buffers), kWritePiece);
      s.session_.reserve_output(size + (size / kRecord + 1) * kRecordOverhead);
      bool ok = true;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           ok && it != boost::asio::buffer_sequence_end(buffers) && taken < kWritePiece; ++it) {
        boost::asio::const_buffer b = *it;
        const char* p = static_cast<const char*>(b.data());
        std::size_t n = std::min(b.size(), kWritePiece - taken);
        std::size_t head = std::min(n, kRecord - std::min(kRecord, plain.size()));
        plain.insert(plain.end(), p, p + head);
        if (head < n) {
          ok = s.session_.encrypt({plain.data(), plain.size()}, result) &&
               s.session_.encrypt({p + head, n - head}, result);
          plain.clear();
        }
        taken += n;
      }
      if (ok && !plain.empty()) ok = s.session_.encrypt({plain.data(), plain.size()}, result);
      if (!ok) taken = 0;
      if (s.session_.output().empty() || result) {
        s.session_.clear_output();
        return boost::asio::post(s.get_executor(), [self = std::move(self), r = result, t = taken]() mutable {
          self.complete(r, t);
        });
      }
      s.send_output(std::move(self));
    }
  };

  struct ShutdownOp {
    explicit ShutdownOp(TlsStream11& s) : s(s) {}
    TlsStream11& s;
    bool writing = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      if (writing) {
        s.session_.clear_output();
        return self.complete(ec);
      }
      writing = true;
      s.session_.close_notify();
      s.send_output(std::move(self));
    }
  };

  // The wait for the client, shared with the timer's handler, which may run
  // after the stream is gone.
  struct IdleWait {
    explicit IdleWait(TlsSession* s) : session(s) {}
    TlsSession* session;  // null once the stream is gone
    bool waiting = false;
    bool armed = false;
    std::uint64_t waits = 0;  // waits begun
  };

  void begin_wait() {
    idle_->waiting = true;
    ++idle_->waits;
    if (!idle_->armed) arm_idle_timer();
  }

  // One timer per connection, not one per wait: when it fires during a wait
  // that began after it was set, it is set again for that wait.
  void arm_idle_timer() {
    idle_->armed = true;
    idle_timer_.expires_after(kIdleRelease);
    idle_timer_.async_wait([this, idle = idle_, seen = idle_->waits](const boost::system::error_code& ec) {
      if (ec || !idle->session) return;
      idle->armed = false;
      if (!idle->waiting) return;  // the next wait sets it
      if (idle->waits != seen) return arm_idle_timer();
      idle->session->release_idle_buffers();
    });
  }

  boost::beast::tcp_stream& next_;
  TlsSession& session_;
  std::shared_ptr<IdleWait> idle_;
  boost::asio::steady_timer idle_timer_;
};

}  // namespace fontdock::http
