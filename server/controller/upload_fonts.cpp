#include "server/controller/upload_fonts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "server/context/font_state.hpp"
#include "server/context/mod.hpp"
#include "server/http/multipart.hpp"
#include "server/utils/atomic_file.hpp"
#include "server/utils/blocking.hpp"
#include "server/utils/debug_form.hpp"
#include "server/utils/env.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/mime.hpp"
#include "server/utils/text.hpp"

namespace fontdock::controller {

namespace {

constexpr std::string_view kTarget = "vellox_service_core::server::controller::upload_fonts";
constexpr std::string_view kFailed = R"({"code":400,"status":"failed","message":"Invalid entry; file can not null"})";
constexpr std::string_view kSuccess = R"({"code":0,"status":"success","message":""})";
// Bytes gathered from the form before one write on the blocking pool.
constexpr std::size_t kWriteChunk = 1024 * 1024;

std::error_code last_error() { return {errno, std::system_category()}; }

std::string new_uuid() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

// A font part on its way into the cache: a temporary file in the cache folder
// that becomes a cache file only when it is complete. Dropped before that, it
// leaves nothing behind.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(PendingFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  PendingFile& operator=(PendingFile&& o) noexcept {
    if (this != &o) {
      discard();
      fd_ = std::exchange(o.fd_, -1);
      path_ = std::move(o.path_);
    }
    return *this;
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile() { discard(); }

  // Blocking.
  std::error_code create(const std::string& folder) {
    discard();
    utils::TempFile tmp;
    if (auto ec = utils::create_temp_file(folder, tmp)) return ec;
    fd_ = tmp.fd;
    path_ = std::move(tmp.path);
    return {};
  }

  // Blocking.
  std::error_code write(std::span<const char> bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Puts the complete file in place under `target`; its size is taken from the
  // file system. Blocking.
  std::error_code commit(const std::string& target, std::uint64_t& size) {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return last_error();
    // Renamed while still open and locked, so no cleanup takes it for a leftover.
    if (::rename(path_.c_str(), target.c_str()) != 0) return last_error();
    path_.clear();
    if (::close(std::exchange(fd_, -1)) != 0) return last_error();
    size = static_cast<std::uint64_t>(st.st_size);
    return {};
  }

  void discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// What became of the last complete "font" part.
struct FontPart {
  PendingFile file;
  // The part itself when the cache folder was missing: the folder is made only
  // once the form has been accepted.
  std::optional<std::string> held;
  std::optional<std::error_code> error;  // the file could not be created or written
};

bool cache_folder_exists() {
  std::error_code ec;
  return std::filesystem::is_directory(utils::CACHE_FONTS_DIR.get(), ec);
}

// Creates the cache folder with its parents when it is missing or not a folder.
bool ensure_cache_folder() {
  std::error_code ec;
  const auto& dir = utils::CACHE_FONTS_DIR.get();
  if (std::filesystem::is_directory(dir, ec)) return true;
  std::filesystem::create_directories(dir, ec);
  return !ec && std::filesystem::is_directory(dir, ec);
}

// Fills `buf` from the current part; fewer bytes only at the part's end.
http::awaitable<std::size_t> read_chunk(http::MultipartReader& form, std::span<char> buf) {
  std::size_t filled = 0;
  while (filled < buf.size()) {
    std::size_t n = co_await form.read_some(buf.subspan(filled));
    if (n == 0) break;
    filled += n;
  }
  co_return filled;
}

// Streams the current part to a temporary file. Throws MultipartError when the
// part cannot be read to its end; the temporary file then goes with it.
http::awaitable<FontPart> receive_font(http::MultipartReader& form) {
  using namespace boost::asio::experimental::awaitable_operators;
  FontPart out;
  const std::string folder = utils::CACHE_FONTS_DIR->native();
  if (!co_await utils::spawn_blocking(cache_folder_exists)) {
    out.held = co_await form.read_bytes();
    co_return out;
  }
  if (auto ec = co_await utils::spawn_blocking([&] { return out.file.create(folder); })) out.error = ec;
  // Two buffers: the next chunk is read from the client while the last one is
  // written on the blocking pool.
  std::vector<char> bufs[2] = {std::vector<char>(kWriteChunk), std::vector<char>(kWriteChunk)};
  auto write_chunk = [&out](std::span<const char> bytes) -> http::awaitable<void> {
    if (bytes.empty() || out.error) co_return;
    if (auto ec = co_await utils::spawn_blocking([&] { return out.file.write(bytes); })) {
      out.error = ec;
      out.file.discard();
    }
  };
  int cur = 0;
  std::size_t filled = co_await read_chunk(form, bufs[cur]);
  while (filled == kWriteChunk) {
    // Both run to their end before either's failure is thrown, so the write
    // never outlives its buffer.
    auto both = write_chunk(std::span<const char>(bufs[cur].data(), filled)) &&
                read_chunk(form, bufs[1 - cur]);
    filled = co_await std::move(both);
    cur = 1 - cur;
  }
  co_await write_chunk(std::span<const char>(bufs[cur].data(), filled));
  co_return out;
}

// The upload time as the cache records it, at the fixed offset +08:00.
std::string create_date_now() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + 8 * 3600;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(text, n);
}

std::int64_t millis_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

http::Response save_failed(const std::string& error) {
  log_error(kTarget, "[upload_fonts] Failed to save font file: {}",
            utils::dbg(std::pair<int, std::string>(500, error)));
  return http::Response::empty(500);
}

http::Response save_failed(const std::error_code& ec) { return save_failed(utils::io_error_text(ec)); }

}  // namespace

http::awaitable<http::Response> upload_fonts(http::Request& req) {
  auto boundary = http::form_boundary(req);
  if (!boundary)
    co_return http::Response::text(400, std::string(http::kInvalidBoundary), "text/plain; charset=utf-8");

  // The later of two parts of one name wins; a part that cannot be read to its
  // end leaves what was kept before, and ends the form.
  std::optional<FontPart> font;
  std::optional<std::string> key;
  http::MultipartReader form(req, *boundary);
  try {
    while (auto part = co_await form.next_part()) {
      const std::string name = part->name.value_or("default");
      if (name == "font")
        font = co_await receive_font(form);
      else if (name == "key")
        key = co_await form.read_text();
    }
  } catch (const http::MultipartError&) {
  }

  if (!font || !key) co_return http::Response::json(std::string(kFailed));
  if (font->held) {
    if (!co_await utils::spawn_blocking(ensure_cache_folder)) co_return http::Response::empty(500);
    auto write_held = [&] {
      auto ec = font->file.create(utils::CACHE_FONTS_DIR->native());
      if (!ec) ec = font->file.write(*font->held);
      if (ec) font->file.discard();
      return ec;
    };
    if (auto ec = co_await utils::spawn_blocking(write_held)) font->error = ec;
  }
  if (font->error) co_return save_failed(*font->error);

  const std::string file_name = new_uuid();
  const std::string file_path = utils::CACHE_FONTS_DIR->native() + "/" + file_name;
  std::uint64_t size = 0;
  if (auto ec = co_await utils::spawn_blocking([&] { return font->file.commit(file_path, size); }))
    co_return save_failed(ec);
  log_info(kTarget, "[upload_fonts] Font file saved.");

  const std::string file_type(utils::mime_from_path(file_name));
  log_info(kTarget, "[upload_fonts] File type: {}", file_type);
  log_info(kTarget, "[upload_fonts] Original file name: {}", file_name);
  log_info(kTarget, "[upload_fonts] File size: {} bytes", size);
  log_info(kTarget, "[upload_fonts] File save path: {}", file_path);

  context::FontCache record;
  record.key = std::move(*key);
  record.file_type = file_type;
  record.file_name = file_name;
  record.size = size;
  record.file_path = file_path;
  record.count = 99999;
  record.create_date = create_date_now();
  record.create_time = millis_now();
  if (auto error = co_await req.context->font_state->insert_font_cache(std::move(record)))
    co_return save_failed(*error);
  co_return http::Response::json(std::string(kSuccess));
}

}  // namespace fontdock::controller
