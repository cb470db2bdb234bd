#include "server/http/tls_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <openssl/err.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/socket.h>

namespace fontdock::http {

namespace {

// Output buffers given back by connections that wait for their clients, for
// the next answers of any connection: a fresh buffer per answer costs more
// than its encryption, as the allocator returns large blocks to the system at
// once and the next answer faults their pages in again. The spares are
// bounded in bytes, however many connections there are.
class SpareOutputs {
 public:
  std::vector<char> take() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return {};
    auto out = std::move(spares_.back());
    spares_.pop_back();
    bytes_ -= out.capacity();
    return out;
  }
  // Keeps `out`, which is empty, unless the spares hold enough.
  void give(std::vector<char>&& out) {
    std::vector<char> drop = std::move(out);  // freed outside the lock
    std::lock_guard lock(mutex_);
    if (bytes_ + drop.capacity() > kBytes) return;
    bytes_ += drop.capacity();
    spares_.push_back(std::move(drop));
  }

 private:
  static constexpr std::size_t kBytes = 4 * 1024 * 1024;
  std::mutex mutex_;
  std::vector<std::vector<char>> spares_;
  std::size_t bytes_ = 0;
};

SpareOutputs& spare_outputs() {
  static SpareOutputs spares;
  return spares;
}

boost::system::error_code ssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return boost::asio::error::connection_reset;
  return {static_cast<int>(e), boost::asio::error::get_ssl_category()};
}

}  // namespace

BIO_METHOD* TlsSession::bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fontdock session buffers");
    BIO_meth_set_read_ex(m, bio_read);
    BIO_meth_set_write_ex(m, bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    return m;
  }();
  return method;
}

int TlsSession::bio_read(BIO* b, char* data, std::size_t size, std::size_t* done) {
  auto* s = static_cast<TlsSession*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!s) return 0;
  std::size_t n = std::min(size, s->in_end_ - s->in_begin_);
  if (n == 0) {
    BIO_set_retry_read(b);
    *done = 0;
    return 0;
  }
  std::memcpy(data, s->in_.get() + s->in_begin_, n);
  s->in_begin_ += n;
  if (s->in_begin_ == s->in_end_) s->in_begin_ = s->in_end_ = 0;
  *done = n;
  return 1;
}

int TlsSession::bio_write(BIO* b, const char* data, std::size_t size, std::size_t* done) {
  auto* s = static_cast<TlsSession*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!s) return 0;
  s->out_.insert(s->out_.end(), data, data + size);
  *done = size;
  return 1;
}

long TlsSession::bio_ctrl(BIO* b, int cmd, long, void*) {
  auto* s = static_cast<TlsSession*>(BIO_get_data(b));
  if (!s) return 0;
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(s->in_end_ - s->in_begin_);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(s->out_.size());
    default:
      return 0;
  }
}

std::unique_ptr<TlsSession> TlsSession::adopt(SSL* ssl) {
  BIO* old = SSL_get_rbio(ssl);
  if (!old || old != SSL_get_wbio(ssl) || BIO_wpending(old) != 0) return nullptr;
  if (SSL_up_ref(ssl) != 1) return nullptr;
  std::unique_ptr<TlsSession> s(new TlsSession(ssl));
  // Records that arrived with the handshake's last flight and were not read yet.
  std::size_t pending = BIO_ctrl_pending(old);
  auto room = s->input_room(pending);
  int n = pending > 0 ? BIO_read(old, room.data(), static_cast<int>(pending)) : 0;
  if (n < 0 || static_cast<std::size_t>(n) != pending) return nullptr;
  s->commit_input(pending);

  s->bio_ = BIO_new(bio_method());
  if (!s->bio_) return nullptr;
  BIO_set_data(s->bio_, s.get());
  BIO_set_init(s->bio_, 1);
  BIO_up_ref(s->bio_);  // one reference stays with the session
  SSL_set_bio(ssl, s->bio_, s->bio_);
  // OpenSSL's record buffers are kept between records, for a long answer or
  // body, and given back with ours while the connection waits.
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  return s;
}

TlsSession::~TlsSession() {
  if (bio_) BIO_set_data(bio_, nullptr);
  SSL_free(ssl_);
  BIO_free(bio_);
}

std::span<char> TlsSession::input_room(std::size_t min) {
  std::size_t pending = in_end_ - in_begin_;
  if (in_size_ - in_end_ < min) {
    if (in_size_ - pending >= min) {
      std::memmove(in_.get(), in_.get() + in_begin_, pending);
    } else {
      auto bigger = std::make_unique_for_overwrite<char[]>(pending + min);
      if (pending > 0) std::memcpy(bigger.get(), in_.get() + in_begin_, pending);
      in_ = std::move(bigger);
      in_size_ = pending + min;
    }
    in_begin_ = 0;
    in_end_ = pending;
  }
  return {in_.get() + in_end_, in_size_ - in_end_};
}

void TlsSession::reserve_output(std::size_t n) {
  if (out_.capacity() == 0) out_ = spare_outputs().take();
  out_.reserve(out_.size() + n);
}

bool TlsSession::shrink_empty_input(std::size_t room) {
  if (in_begin_ != in_end_ || in_size_ <= room) return false;
  in_.reset();
  in_size_ = in_begin_ = in_end_ = 0;
  return true;
}

void TlsSession::release_idle_buffers() {
  std::vector<char>().swap(staging_);
  if (out_.empty() && out_.capacity() > 0) {
    spare_outputs().give(std::move(out_));
    out_ = {};
  }
  // Refused, and kept, while they hold part of a record.
  (void)SSL_free_buffers(ssl_);
}

TlsSession::Status TlsSession::decrypt(std::span<char> out, std::size_t& got, boost::system::error_code& ec) {
  got = 0;
  while (got < out.size()) {
    ERR_clear_error();
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, out.data() + got, out.size() - got, &n) == 1) {
      got += n;
      continue;
    }
    switch (SSL_get_error(ssl_, 0)) {
      case SSL_ERROR_WANT_READ:
        return Status::want_input;
      case SSL_ERROR_ZERO_RETURN:
        ec = boost::asio::error::eof;
        return Status::closed;
      default:
        ec = ssl_error();
        return Status::failed;
    }
  }
  return Status::ok;
}

bool TlsSession::encrypt(std::span<const char> in, boost::system::error_code& ec) {
  while (!in.empty()) {
    ERR_clear_error();
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, in.data(), in.size(), &n) != 1) {
      ec = ssl_error();
      return false;
    }
    in = in.subspan(n);
  }
  return true;
}

void TlsSession::close_notify() {
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

bool TlsStream11::fill(std::span<char> out, std::size_t& got, boost::system::error_code& ec, bool recv_now) {
  got = 0;
  for (;;) {
    std::size_t n = 0;
    auto status = session_.decrypt(out.subspan(got), n, ec);
    got += n;
    if (status == TlsSession::Status::ok) return true;
    if (status != TlsSession::Status::want_input) return false;
    // Output that decrypting produced waits for the asynchronous path.
    if (!recv_now || !session_.output().empty()) {
      ec = boost::asio::error::would_block;
      return false;
    }
    auto room = session_.input_room(kReadPiece);
    ssize_t r = ::recv(next_.socket().native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (r > 0) {
      session_.commit_input(static_cast<std::size_t>(r));
      continue;
    }
    if (r == 0) {
      ec = boost::asio::error::eof;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      ec = boost::asio::error::would_block;
    } else if (errno == EINTR) {
      continue;
    } else {
      ec = {errno, boost::system::system_category()};
    }
    return false;
  }
}

}  // namespace fontdock::http
