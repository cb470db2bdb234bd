#pragma once
// Streaming reader of multipart/form-data bodies: parts are taken one after
// the other and each part's content can be read in pieces, so a large part
// goes to disk without being held in memory.
#include "server/http/message.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fontdock::http {

// The answer text for a request that is not multipart/form-data with a boundary.
inline constexpr std::string_view kInvalidBoundary =
    "Invalid `boundary` for `multipart/form-data` request";

// A malformed form, or the body failing underneath (its text then is the body's).
class MultipartError : public std::runtime_error {
 public:
  explicit MultipartError(const std::string& what, bool from_body = false)
      : std::runtime_error(what), from_body_(from_body) {}
  // The body failed underneath: the transport's error, or the length limit.
  bool from_body() const { return from_body_; }

 private:
  bool from_body_;
};

// The boundary of a "multipart/form-data; boundary=..." content type, or nullopt.
std::optional<std::string> form_boundary(const Request& req);

struct PartInfo {
  std::optional<std::string> name;       // from content-disposition
  std::optional<std::string> file_name;  // from content-disposition
  std::optional<std::string> content_type;
};

class MultipartReader {
 public:
  MultipartReader(Request& req, std::string boundary);

  // Moves to the next part, skipping what is left of the current one; nullopt
  // after the last part. Throws MultipartError.
  awaitable<std::optional<PartInfo>> next_part();
  // Reads the current part's content; 0 at its end. Throws MultipartError.
  awaitable<std::size_t> read_some(std::span<char> out);
  // What has arrived of the current part's content, without waiting; 0 when
  // nothing has, or at the part's end (then in_part() is false). Throws
  // MultipartError.
  std::size_t read_ready(std::span<char> out);
  // Waits until read_ready has some of the current part's content to give,
  // or its end, holding no buffer of the caller's meanwhile; false when the
  // body cannot wait so, or has ended: read_some tells what comes. Throws
  // MultipartError.
  awaitable<bool> wait_ready();
  bool in_part() const { return in_part_; }
  // The rest of the current part in memory.
  awaitable<std::string> read_bytes();
  // The rest of the current part as UTF-8 text: decoded from the charset its
  // content type names (UTF-8 when none or unknown), malformed sequences
  // becoming U+FFFD.
  awaitable<std::string> read_text();

 private:
  // Reads more of the body into buf_, at most `most` bytes; false at the end
  // of the body.
  awaitable<bool> fill(std::size_t most);
  // The same without waiting: false also when nothing has arrived.
  bool fill_ready(std::size_t most);
  // Where the next read into buf_ goes, and what it brought.
  std::span<char> fill_space(std::size_t most);
  void filled(std::span<char> space, std::size_t n);
  // The part's content already in buf_, into `out`: how much; 0 (and the
  // part is over) at its delimiter; nullopt when more must be read first.
  std::optional<std::size_t> take_buffered(std::span<char> out);
  // take_buffered() has content or the part's end to give.
  bool has_buffered() const;
  // A read into `out`, when it is `least` bytes or more, straight from the
  // body, past the start of a possible delimiter that start_direct() moves
  // there first; end_direct() puts back what is not content (nullopt: none
  // was).
  bool reads_direct(std::span<char> out, std::size_t least) const;
  std::size_t start_direct(std::span<char> out);
  std::optional<std::size_t> end_direct(std::span<char> out, std::size_t got);
  awaitable<void> skip_preamble();
  // Offset of the first delimiter in the bytes, or npos.
  std::size_t find_delimiter(const char* data, std::size_t size) const;

  Request& req_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::string buf_;
  std::size_t pos_ = 0;  // start of unread bytes in buf_
  std::size_t fill_room_;  // what the next read into buf_ asks for
  bool eof_ = false;
  bool started_ = false;
  bool in_part_ = false;
  bool finished_ = false;
  std::optional<std::string> charset_;
};

// Decodes text of the given charset label to UTF-8, replacing malformed sequences.
std::string decode_text(std::string_view bytes, std::string_view charset);

}  // namespace fontdock::http
