#include "server/controller/upload_fonts.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "server/context/font_state.hpp"
#include "server/context/mod.hpp"
#include "server/http/multipart.hpp"
#include "server/utils/atomic_file.hpp"
#include "server/utils/blocking.hpp"
#include "server/utils/debug_form.hpp"
#include "server/utils/env.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/mime.hpp"
#include "server/utils/room.hpp"
#include "server/utils/slots.hpp"
#include "server/utils/text.hpp"

namespace fontdock::controller {

namespace {

constexpr std::string_view kTarget = "vellox_service_core::server::controller::upload_fonts";
constexpr std::string_view kFailed = R"({"code":400,"status":"failed","message":"Invalid entry; file can not null"})";
constexpr std::string_view kSuccess = R"({"code":0,"status":"success","message":""})";
// An upload's buffer starts this small and doubles each time the client fills
// it, up to the largest size, while the room that the buffers of all uploads
// share beyond their first size allows: what an upload holds follows what its
// client has sent, and all of them together stay within the room. The uploads
// of one connection take at most three quarters of it, so that those of
// another still find some. (Half slows many uploads on one connection by a
// fifth: fewer of them hold a whole part, more write theirs in small pieces.)
constexpr std::size_t kFirstBuffer = 4 * 1024;
constexpr std::size_t kLargestBuffer = 1024 * 1024;
constexpr std::size_t kSharedRoom = 4 * 1024 * 1024;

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

  bool is_open() const { return fd_ >= 0; }

  void discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// Never destroyed: uploads may still run while the process ends.
utils::Room& shared_room() {
  static auto* room = new utils::Room(kSharedRoom, kSharedRoom / 4 * 3);
  return *room;
}

// The bytes of a font part that are not in its file yet.
class PartBuffer {
 public:
  // `connection`: whose share of the room it grows from.
  explicit PartBuffer(std::uint64_t connection)
      : data_(std::make_unique_for_overwrite<char[]>(kFirstBuffer)), capacity_(kFirstBuffer), connection_(connection) {}
  PartBuffer(PartBuffer&& o) noexcept
      : data_(std::move(o.data_)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)),
        connection_(o.connection_) {}
  PartBuffer& operator=(PartBuffer&& o) noexcept {
    if (this != &o) {
      give_back();
      data_ = std::move(o.data_);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
      connection_ = o.connection_;
    }
    return *this;
  }
  ~PartBuffer() { give_back(); }

  std::span<char> space() { return {data_.get() + size_, capacity_ - size_}; }
  void added(std::size_t n) { size_ += n; }
  bool full() const { return size_ == capacity_; }
  std::span<const char> bytes() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }

  // Doubles the buffer when the shared room has space for it.
  bool grow() {
    if (capacity_ >= kLargestBuffer) return false;
    const std::size_t bigger = std::min(capacity_ * 2, kLargestBuffer);
    if (!shared_room().take(connection_, bigger - capacity_)) return false;
    auto data = std::make_unique_for_overwrite<char[]>(bigger);
    std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = bigger;
    return true;
  }

 private:
  void give_back() {
    if (capacity_ > kFirstBuffer) shared_room().give_back(connection_, capacity_ - kFirstBuffer);
    capacity_ = 0;
  }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::uint64_t connection_ = 0;
};

// Uploads that may hold an open file while their clients still send: an
// eighth of the descriptors the process may open, so that the rest stays for
// connections and the service's own files however many uploads arrive. The
// others wait without one, and their clients with them. The uploads of one
// connection hold at most half of these places: however many of them stall,
// another connection's uploads find places free.
std::size_t streaming_file_places() {
  rlimit limit{};
  std::size_t open_max = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    open_max = limit.rlim_cur == RLIM_INFINITY ? std::size_t(-1) : static_cast<std::size_t>(limit.rlim_cur);
  return std::clamp<std::size_t>(open_max / 8, 4, 256);
}

// Never destroyed: uploads may still run while the process ends.
utils::Slots& streaming_files() {
  static auto* places = [] {
    const std::size_t count = streaming_file_places();
    return new utils::Slots(count, count / 2);
  }();
  return *places;
}

// A part that arrived whole is written and saved in one go, under places of
// its own: such uploads are saved however many others wait for their clients.
utils::Slots& whole_files() {
  static auto* places = new utils::Slots(8);
  return *places;
}

// What became of the last complete "font" part.
struct FontPart {
  PendingFile file;
  // The whole part, when it fitted in memory: its file is made only once the
  // form has been accepted.
  std::optional<PartBuffer> held;
  std::optional<std::error_code> error;  // the file could not be created or written
  bool no_folder = false;                // the cache folder is missing and cannot be made
};

// Creates the cache folder with its parents when it is missing or not a folder.
bool ensure_cache_folder() {
  std::error_code ec;
  const auto& dir = utils::CACHE_FONTS_DIR.get();
  if (std::filesystem::is_directory(dir, ec)) return true;
  std::filesystem::create_directories(dir, ec);
  return !ec && std::filesystem::is_directory(dir, ec);
}

// Appends bytes to the part's file, which is made on the first write. The form
// holds one of `places` from then on, counted against its connection; a later
// font part of the same form writes under the same place.
http::awaitable<void> write_out(FontPart& part, std::span<const char> bytes, utils::SlotHold& place,
                                utils::Slots& places, std::uint64_t connection) {
  if (part.error || part.no_folder) co_return;
  if (!place) place = co_await places.take(connection);
  auto write = [&]() -> std::error_code {
    if (!part.file.is_open()) {
      if (!ensure_cache_folder()) {
        part.no_folder = true;
        return {};
      }
      if (auto ec = part.file.create(utils::CACHE_FONTS_DIR->native())) return ec;
    }
    return part.file.write(bytes);
  };
  if (auto ec = co_await utils::spawn_blocking(write)) {
    part.error = ec;
    part.file.discard();
  }
}

// Takes the current part in pieces that go to a temporary file. A part that
// fits in its buffer stays there. Throws MultipartError when the part cannot
// be read to its end; its temporary file then goes with it.
http::awaitable<FontPart> receive_font(http::MultipartReader& form, utils::SlotHold& place, std::uint64_t connection) {
  FontPart out;
  PartBuffer buf(connection);
  for (;;) {
    std::size_t n = co_await form.read_some(buf.space());
    if (n == 0) break;
    buf.added(n);
    if (buf.full() && !buf.grow()) {
      co_await write_out(out, buf.bytes(), place, streaming_files(), connection);
      buf.clear();
    }
  }
  if (out.file.is_open() || out.error || out.no_folder)
    co_await write_out(out, buf.bytes(), place, streaming_files(), connection);
  else
    out.held.emplace(std::move(buf));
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
  utils::SlotHold place;  // for the form's files, once one is needed
  std::optional<FontPart> font;
  std::optional<std::string> key;
  http::MultipartReader form(req, *boundary);
  try {
    while (auto part = co_await form.next_part()) {
      const std::string name = part->name.value_or("default");
      if (name == "font")
        font = co_await receive_font(form, place, req.connection);
      else if (name == "key")
        key = co_await form.read_text();
    }
  } catch (const http::MultipartError& e) {
    // A body past the limit is the client's own doing; one that stopped
    // arriving is worth a line, as the client is answered in vain or not at all.
    if (e.from_body() && e.what() != http::kLengthLimitExceeded)
      log_warn(kTarget, "[upload_fonts] Upload failed, its body stopped arriving: {}", e.what());
  } catch (const boost::system::system_error& e) {
    // Its stream closed while it waited for a place: it ends here, with what it held.
    if (e.code() == boost::asio::error::operation_aborted)
      log_warn(kTarget, "[upload_fonts] Upload failed, its body stopped arriving: {}", http::kStreamClosed);
    throw;
  }

  if (!font || !key) co_return http::Response::json(std::string(kFailed));
  if (font->held) co_await write_out(*font, font->held->bytes(), place, whole_files(), req.connection);
  font->held.reset();
  if (font->no_folder) co_return http::Response::empty(500);
  if (font->error) co_return save_failed(*font->error);

  const std::string file_name = new_uuid();
  const std::string file_path = utils::CACHE_FONTS_DIR->native() + "/" + file_name;
  std::uint64_t size = 0;
  if (auto ec = co_await utils::spawn_blocking([&] { return font->file.commit(file_path, size); }))
    co_return save_failed(ec);
  place.release();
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
