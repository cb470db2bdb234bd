#pragma once
// The request and answer every handler and middleware sees, whatever the wire
// protocol (HTTP/1.1 now; HTTP/2 sessions build the same types).
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace fontdock::context {
struct Context;
}

namespace fontdock::http {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Header list in arrival order; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of the named header, if any.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  // Replaces every header of that name by one with the given value.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool iequals(std::string_view a, std::string_view b);

// A failure while the request body is read ("length limit exceeded" when the
// body passes the router's limit, or the transport's own error).
class BodyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kLengthLimitExceeded = "length limit exceeded";
// The body's stream closed (reset by either side, or its connection ended)
// before the body ended. Its handler then can only fail: besides reading,
// its waits that can end early (for a place, a lock, a timer) end with
// operation_aborted.
inline constexpr std::string_view kStreamClosed = "stream closed before the body was complete";

// The request body as a stream. `read_some` fills at most `out.size()` bytes
// and returns how many; 0 means the body has ended. Throws BodyError.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual awaitable<std::size_t> read_some(std::span<char> out) = 0;
  // What has arrived already, without waiting: at most `out.size()` bytes; 0
  // when nothing has (or the body has ended: read_some tells which). Throws
  // BodyError.
  virtual std::size_t read_ready(std::span<char>) { return 0; }
  // Waits until more of the body has arrived, or it has ended, for read_ready
  // to take, holding no buffer of the caller's meanwhile; false, at once,
  // from a body that cannot wait so (read_some waits then). Throws BodyError.
  virtual awaitable<bool> wait_ready() { co_return false; }
  // The client went away before its answer: its connection closed, or its
  // stream was reset.
  virtual bool client_gone() const { return false; }
};

struct Request {
  std::string method;     // "GET", "POST", ...
  std::string target;     // as received: path and query (HTTP/2: scheme://authority/path?query)
  std::string path;       // target without its query
  std::string query;      // raw query text without the "?"; empty when none
  std::string scheme;     // "http" or "https"
  std::string authority;  // the Host header, or the HTTP/2 authority
  Headers headers;
  std::shared_ptr<context::Context> context;
  std::unique_ptr<BodySource> body;  // null when the request has no body
  // The connection it came on, which shares of the service's places and room
  // are counted against: a number no other connection of the process has
  // (0 for none).
  std::uint64_t connection = 0;

  // Declared body length, when the request states a decimal one.
  std::optional<std::uint64_t> content_length() const;

  // Reads from the body; 0 at its end (also when there is no body).
  awaitable<std::size_t> read_some(std::span<char> out);
  // What has arrived of the body, without waiting (see BodySource).
  std::size_t read_ready(std::span<char> out) { return body && !out.empty() ? body->read_ready(out) : 0; }
  // Waits for more of the body without a buffer (see BodySource).
  awaitable<bool> wait_ready();
  bool client_gone() const { return body && body->client_gone(); }
  // The whole body in memory: only for small bodies.
  awaitable<std::string> read_all();
};

// A number for a new connection, never handed out before in the process.
std::uint64_t new_connection_number();

// An open file sent as an answer body in pieces, so large files never sit in memory.
class FileBody {
 public:
  FileBody(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  FileBody(FileBody&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  FileBody& operator=(FileBody&& o) noexcept;
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  ~FileBody();

  // Opens a regular file for reading; nullopt when that fails.
  static std::optional<FileBody> open(const std::string& path);

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Answer bytes shared between answers (a cached answer), sent without a copy.
using SharedBody = std::shared_ptr<const std::string>;

struct Response {
  unsigned status = 200;
  Headers headers;
  std::variant<std::string, FileBody, SharedBody> body;

  static Response text(unsigned status, std::string body, std::string_view content_type);
  static Response json(std::string body) { return text(200, std::move(body), "application/json"); }
  static Response json(SharedBody body);
  // The bytes of a text or shared body; empty for a file.
  std::string_view body_text() const;
  std::uint64_t body_size() const;
  static Response empty(unsigned status) { return Response{status, {}, std::string{}}; }
};

}  // namespace fontdock::http
