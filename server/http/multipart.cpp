#include "server/http/multipart.hpp"

#include "server/utils/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <iconv.h>

namespace fontdock::http {
namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// Each body read is a trip through the runtime, so large parts are taken in
// large reads; but a read that waits holds its room, so each asks for twice
// what the last one brought (a client that sends little costs little), and a
// part's content no more ahead than its reader asks for.
constexpr std::size_t kFirstFill = 1024;
constexpr std::size_t kLargestFill = 256 * 1024;
constexpr std::size_t kMaxPartHeaders = 8 * 1024;
// Reads at least this large bypass the reader's own buffer.
constexpr std::size_t kDirectRead = 64 * 1024;
// A buffer larger than this shrinks again for smaller reads.
constexpr std::size_t kKeptBuffer = 8 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return r;
}

// Splits "type; a=b; c=\"d\"" into the type and its parameters (names lower-cased).
struct MediaParams {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;
  std::optional<std::string> param(std::string_view name) const {
    for (const auto& [n, v] : params)
      if (n == name) return v;
    return std::nullopt;
  }
};

MediaParams parse_params(std::string_view text) {
  MediaParams out;
  std::size_t i = 0;
  auto semi = text.find(';');
  out.value = std::string(trim(text.substr(0, semi)));
  if (semi == std::string_view::npos) return out;
  i = semi + 1;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ';')) ++i;
    std::size_t eq = text.find('=', i);
    std::size_t next_semi = text.find(';', i);
    if (eq == std::string_view::npos || (next_semi != std::string_view::npos && next_semi < eq)) {
      i = next_semi == std::string_view::npos ? text.size() : next_semi + 1;
      continue;
    }
    std::string name = lower(trim(text.substr(i, eq - i)));
    i = eq + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i++];
      }
      if (i < text.size()) ++i;  // closing quote
      auto ns = text.find(';', i);
      i = ns == std::string_view::npos ? text.size() : ns + 1;
    } else {
      auto end = text.find(';', i);
      value = std::string(trim(text.substr(i, end == std::string_view::npos ? end : end - i)));
      i = end == std::string_view::npos ? text.size() : end + 1;
    }
    out.params.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// Appends U+FFFD for each malformed sequence (maximal subparts), keeping valid UTF-8.
void append_utf8_lossy(std::string& out, std::string_view in) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  while (i < in.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out += char(c);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= need && i + j < in.size(); ++j) {
      unsigned char cc = s[i + j];
      if (j == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) break;
    }
    if (j == need + 1) {
      out.append(in.substr(i, need + 1));
      i += need + 1;
    } else {
      out += kReplacement;
      i += j;
    }
  }
}

}  // namespace

std::string decode_text(std::string_view bytes, std::string_view charset) {
  std::string label = lower(trim(charset));
  std::string out;
  if (label.empty() || label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8") {
    append_utf8_lossy(out, bytes);
    return out;
  }
  iconv_t cd = iconv_open("UTF-8", label.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    append_utf8_lossy(out, bytes);
    return out;
  }
  std::string in(bytes);
  char* ip = in.data();
  std::size_t il = in.size();
  char buf[4096];
  while (il > 0) {
    char* op = buf;
    std::size_t ol = sizeof buf;
    std::size_t r = iconv(cd, &ip, &il, &op, &ol);
    out.append(buf, static_cast<std::size_t>(op - buf));
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      out += "\xEF\xBF\xBD";  // EILSEQ or a cut-off sequence at the end
      ++ip;
      --il;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

std::optional<std::string> form_boundary(const Request& req) {
  auto ct = req.headers.get("content-type");
  if (!ct) return std::nullopt;
  auto media = parse_params(*ct);
  if (!iequals(media.value, "multipart/form-data")) return std::nullopt;
  auto b = media.param("boundary");
  if (!b || b->empty()) return std::nullopt;
  return b;
}

MultipartReader::MultipartReader(Request& req, std::string boundary)
    : req_(req), delimiter_("\r\n--" + boundary), buf_("\r\n"), fill_room_(kFirstFill) {}

std::span<char> MultipartReader::fill_space(std::size_t most) {
  if (pos_ > 0 && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t old = buf_.size();
  const std::size_t room = std::min(fill_room_, std::max(most, kFirstFill));
  if (old + room > buf_.capacity() || buf_.capacity() > std::max(2 * (old + room), kKeptBuffer)) {
    // Grown to what this read asks for and no more, and smaller again for a
    // small read: the buffer stays while a stalled client keeps the read
    // waiting.
    std::string exact;
    utils::reserve_exactly(exact, old - pos_ + room);
    exact.append(buf_, pos_);
    buf_.swap(exact);
    pos_ = 0;
    old = buf_.size();
  }
  buf_.resize(old + room);
  return {buf_.data() + old, room};
}

void MultipartReader::filled(std::span<char> space, std::size_t n) {
  buf_.resize(buf_.size() - space.size() + n);
  if (n > 0) fill_room_ = std::clamp(2 * n, kFirstFill, kLargestFill);
}

awaitable<bool> MultipartReader::fill(std::size_t most) {
  if (eof_) co_return false;
  auto space = fill_space(most);
  std::size_t n = 0;
  try {
    n = co_await req_.read_some(space);
  } catch (const BodyError& e) {
    filled(space, 0);
    throw MultipartError(e.what(), true);
  }
  filled(space, n);
  if (n == 0) eof_ = true;
  co_return n > 0;
}

bool MultipartReader::fill_ready(std::size_t most) {
  if (eof_) return false;
  auto space = fill_space(most);
  std::size_t n = 0;
  try {
    n = req_.read_ready(space);
  } catch (const BodyError& e) {
    filled(space, 0);
    throw MultipartError(e.what(), true);
  }
  filled(space, n);
  return n > 0;
}

awaitable<void> MultipartReader::skip_preamble() {
  for (;;) {
    auto p = find_delimiter(buf_.data() + pos_, buf_.size() - pos_);
    if (p != std::string::npos) {
      pos_ += p + delimiter_.size();
      co_return;
    }
    // Keep only what could be the start of the delimiter.
    if (buf_.size() - pos_ >= delimiter_.size()) pos_ = buf_.size() - (delimiter_.size() - 1);
    if (!co_await fill(kMaxPartHeaders)) throw MultipartError("incomplete multipart stream");
  }
}

awaitable<std::optional<PartInfo>> MultipartReader::next_part() {
  if (finished_) co_return std::nullopt;
  if (!started_) {
    started_ = true;
    co_await skip_preamble();
  } else if (in_part_) {
    // On the heap, like every buffer here: a coroutine's locals are its
    // frame, which stays as large for as long as a stalled client keeps the
    // coroutine waiting.
    auto scratch = std::make_unique_for_overwrite<char[]>(kReadChunk);
    while (co_await read_some({scratch.get(), kReadChunk}) > 0) {
    }
  }

  while (buf_.size() - pos_ < 2)
    if (!co_await fill(kMaxPartHeaders)) throw MultipartError("incomplete multipart stream");
  if (buf_.compare(pos_, 2, "--") == 0) {
    finished_ = true;
    co_return std::nullopt;
  }
  // Transport padding, then the line break that ends the boundary line.
  for (;;) {
    while (pos_ < buf_.size() && (buf_[pos_] == ' ' || buf_[pos_] == '\t')) ++pos_;
    if (buf_.size() - pos_ >= 2) break;
    if (!co_await fill(kMaxPartHeaders)) throw MultipartError("incomplete multipart stream");
  }
  if (buf_.compare(pos_, 2, "\r\n") != 0) throw MultipartError("malformed multipart boundary line");
  pos_ += 2;

  // The part's header block ends with an empty line.
  std::size_t end = std::string::npos;
  for (;;) {
    if (buf_.compare(pos_, 2, "\r\n") == 0) {
      end = pos_;
      break;
    }
    auto p = buf_.find("\r\n\r\n", pos_);
    if (p != std::string::npos) {
      end = p + 2;
      break;
    }
    if (buf_.size() - pos_ > kMaxPartHeaders) throw MultipartError("multipart headers too large");
    if (!co_await fill(kMaxPartHeaders)) throw MultipartError("incomplete multipart stream");
  }

  PartInfo info;
  std::string_view block(buf_.data() + pos_, end - pos_);
  while (!block.empty()) {
    auto nl = block.find("\r\n");
    auto line = block.substr(0, nl);
    block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) throw MultipartError("malformed multipart header");
    auto name = trim(line.substr(0, colon));
    auto value = trim(line.substr(colon + 1));
    if (iequals(name, "content-disposition")) {
      auto cd = parse_params(value);
      if (!iequals(cd.value, "form-data")) continue;
      info.name = cd.param("name");
      info.file_name = cd.param("filename");
    } else if (iequals(name, "content-type")) {
      info.content_type = std::string(value);
    }
  }
  pos_ = end + 2;
  charset_.reset();
  if (info.content_type) charset_ = parse_params(*info.content_type).param("charset");
  in_part_ = true;
  co_return info;
}

std::size_t MultipartReader::find_delimiter(const char* data, std::size_t size) const {
  // The C library's search: linear, and with a short boundary several times
  // as fast as a Boyer-Moore-Horspool scan, which skips no further than the
  // delimiter is long.
  const void* hit = ::memmem(data, size, delimiter_.data(), delimiter_.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data) : std::string::npos;
}

std::optional<std::size_t> MultipartReader::take_buffered(std::span<char> out) {
  const std::size_t have = buf_.size() - pos_;
  const auto p = find_delimiter(buf_.data() + pos_, have);
  if (p == 0) {
    pos_ += delimiter_.size();
    in_part_ = false;
    return 0;
  }
  const std::size_t avail = p != std::string::npos          ? p
                            : have >= delimiter_.size() ? have - (delimiter_.size() - 1)
                                                        : 0;
  if (avail == 0) return std::nullopt;
  const std::size_t n = std::min(avail, out.size());
  std::memcpy(out.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

bool MultipartReader::has_buffered() const {
  const std::size_t have = buf_.size() - pos_;
  return have >= delimiter_.size() || find_delimiter(buf_.data() + pos_, have) != std::string::npos;
}

bool MultipartReader::reads_direct(std::span<char> out, std::size_t least) const {
  const std::size_t have = buf_.size() - pos_;
  return !eof_ && out.size() >= least && out.size() > have + delimiter_.size();
}

std::size_t MultipartReader::start_direct(std::span<char> out) {
  const std::size_t have = buf_.size() - pos_;
  std::memcpy(out.data(), buf_.data() + pos_, have);
  return have;
}

std::optional<std::size_t> MultipartReader::end_direct(std::span<char> out, std::size_t got) {
  auto q = find_delimiter(out.data(), got);
  // What follows the content (a delimiter, or what may start one) goes back to the buffer.
  std::size_t keep_from = q != std::string::npos ? q : got - std::min(got, delimiter_.size() - 1);
  buf_.assign(out.data() + keep_from, got - keep_from);
  pos_ = 0;
  if (keep_from == 0) return std::nullopt;
  return keep_from;
}

awaitable<std::size_t> MultipartReader::read_some(std::span<char> out) {
  if (!in_part_ || out.empty()) co_return 0;
  for (;;) {
    if (auto n = take_buffered(out)) co_return *n;
    // Only the start of a possible delimiter is buffered: a large read goes
    // straight into the caller's buffer, saving a copy of the part's bytes.
    if (reads_direct(out, kDirectRead)) {
      const std::size_t have = start_direct(out);
      std::size_t n = 0;
      try {
        n = co_await req_.read_some(out.subspan(have));
      } catch (const BodyError& e) {
        throw MultipartError(e.what(), true);
      }
      if (n == 0) {
        eof_ = true;
        continue;
      }
      if (auto content = end_direct(out, have + n)) co_return *content;
      continue;
    }
    if (!co_await fill(out.size())) {
      in_part_ = false;
      finished_ = true;
      throw MultipartError("incomplete multipart stream");
    }
  }
}

std::size_t MultipartReader::read_ready(std::span<char> out) {
  if (!in_part_ || out.empty()) return 0;
  for (;;) {
    if (auto n = take_buffered(out)) return *n;
    // Nothing is read ahead of what arrived: straight into the caller's buffer.
    if (reads_direct(out, 0)) {
      const std::size_t have = start_direct(out);
      std::size_t n = 0;
      try {
        n = req_.read_ready(out.subspan(have));
      } catch (const BodyError& e) {
        throw MultipartError(e.what(), true);
      }
      if (n == 0) return 0;
      if (auto content = end_direct(out, have + n)) return *content;
      continue;
    }
    if (!fill_ready(out.size())) return 0;
  }
}

awaitable<bool> MultipartReader::wait_ready() {
  while (in_part_ && !has_buffered()) {
    if (eof_) co_return false;
    bool waited = false;
    try {
      waited = co_await req_.wait_ready();
    } catch (const BodyError& e) {
      throw MultipartError(e.what(), true);
    }
    // Enough of what came to tell content from a delimiter: the rest stays
    // where it is, for read_ready to take straight into the caller's buffer.
    if (!waited || !fill_ready(delimiter_.size())) co_return false;
  }
  co_return true;
}

awaitable<std::string> MultipartReader::read_bytes() {
  std::string all;
  for (;;) {
    const std::size_t old = all.size();
    all.resize(old + kReadChunk);
    const std::size_t n = co_await read_some({all.data() + old, kReadChunk});
    all.resize(old + n);
    if (n == 0) break;
  }
  all.shrink_to_fit();
  co_return all;
}

awaitable<std::string> MultipartReader::read_text() {
  auto charset = charset_.value_or("");
  auto bytes = co_await read_bytes();
  co_return decode_text(bytes, charset);
}

}  // namespace fontdock::http
