/*
 * Carries out the work behind the request and answer types. Header lookups scan a list linearly
 * through iequals, and set is built from remove and add. Body reads go to the source the request
 * owns, with read_all looping over read_some until it returns 0. A FileBody owns its descriptor,
 * which moves with it and is closed on destruction or replacement.
 */
#include "server/http/message.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fontdock::http {

bool iequals(std::string_view a, std::string_view b) {
  // The size check must come first, as std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

void Headers::set(std::string_view name, std::string_view value) {
  // A replaced header moves to the end of the list. The value must not view a field of this list,
  // since removal comes before the copy.
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

std::uint64_t new_connection_number() {
  static std::atomic<std::uint64_t> last{0};
  // Adding 1 makes the first number 1, keeping 0 free to mean none.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::optional<std::uint64_t> Request::content_length() const {
  auto v = headers.get("content-length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole value must be digits: "12a" stops at the "a" and gives nullopt, as does a number
  // beyond 64 bits.
  if (ec != std::errc{} || p != v->data() + v->size()) return std::nullopt;
  return n;
}

awaitable<std::size_t> Request::read_some(std::span<char> out) {
  if (!body || out.empty()) co_return 0;
  co_return co_await body->read_some(out);
}

awaitable<bool> Request::wait_ready() {
  if (!body) co_return false;
  co_return co_await body->wait_ready();
}

awaitable<std::string> Request::read_all() {
  // Straight into the string: a buffer among the coroutine's locals would be
  // part of its frame for as long as a slow client keeps it waiting.
  constexpr std::size_t kChunk = 16 * 1024;
  std::string all;
  for (;;) {
    const std::size_t old = all.size();
    all.resize(old + kChunk);
    const std::size_t n = co_await read_some({all.data() + old, kChunk});
    // Trims the chunk to what arrived: 100 bytes held and 50 read leave 150, and a final read of 0
    // restores the old size.
    all.resize(old + n);
    if (n == 0) break;
  }
  all.shrink_to_fit();
  co_return all;
}

FileBody& FileBody::operator=(FileBody&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor closes nothing.
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
  }
  return *this;
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<FileBody> FileBody::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // A directory can also be opened read-only, so the type is checked before st_size is used as the
  // length.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return FileBody(fd, static_cast<std::uint64_t>(st.st_size));
}

Response Response::text(unsigned status, std::string body, std::string_view content_type) {
  Response r{status, {}, std::move(body)};
  r.headers.set("content-type", content_type);
  return r;
}

Response Response::json(SharedBody body) {
  Response r{200, {}, std::move(body)};
  r.headers.set("content-type", "application/json");
  return r;
}

std::string_view Response::body_text() const {
  if (auto* text = std::get_if<std::string>(&body)) return *text;
  if (auto* shared = std::get_if<SharedBody>(&body)) return *shared ? std::string_view(**shared) : std::string_view();
  return {};
}

std::uint64_t Response::body_size() const {
  // Files are handled first because body_text gives an empty view for them.
  if (auto* file = std::get_if<FileBody>(&body)) return file->size();
  return body_text().size();
}

}  // namespace fontdock::http
