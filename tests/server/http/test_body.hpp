#pragma once
// Runs coroutines to completion in tests and feeds request bodies in pieces.
#include "server/http/message.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>

namespace fontdock::http::testing {

template <class T>
T run(awaitable<T> a) {
  boost::asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr err;
  boost::asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
  });
  ioc.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

// A body that hands out at most `step` bytes per read.
class StringBody final : public BodySource {
 public:
  StringBody(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  awaitable<std::size_t> read_some(std::span<char> out) override {
    std::size_t n = std::min({out.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, out.data());
    pos_ += n;
    co_return n;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

// A body whose bytes arrive `step` at a time, each piece once the reader
// waits for it, as a client's do: read_ready takes what has arrived.
class ArrivingBody final : public BodySource {
 public:
  ArrivingBody(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  awaitable<std::size_t> read_some(std::span<char> out) override {
    if (taken_ == arrived_) arrive();
    co_return read_ready(out);
  }
  std::size_t read_ready(std::span<char> out) override {
    std::size_t n = std::min(out.size(), arrived_ - taken_);
    std::copy_n(data_.data() + taken_, n, out.data());
    taken_ += n;
    return n;
  }
  awaitable<bool> wait_ready() override {
    arrive();
    co_return true;
  }

 private:
  void arrive() { arrived_ = std::min(data_.size(), arrived_ + step_); }

  std::string data_;
  std::size_t step_;
  std::size_t arrived_ = 0, taken_ = 0;
};

inline Request request_with_body(std::string content_type, std::string body, std::size_t step) {
  Request req;
  req.method = "POST";
  req.headers.set("content-type", content_type);
  req.body = std::make_unique<StringBody>(std::move(body), step);
  return req;
}

}  // namespace fontdock::http::testing
