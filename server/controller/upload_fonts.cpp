#include "server/controller/upload_fonts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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
#include <map>
#include <memory>
#include <mutex>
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
#include "server/utils/heap.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/mime.hpp"
#include "server/utils/shares.hpp"
#include "server/utils/text.hpp"

namespace fontdock::controller {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "vellox_service_core::server::controller::upload_fonts";
constexpr std::string_view kFailed = R"({"code":400,"status":"failed","message":"Invalid entry; file can not null"})";
constexpr std::string_view kSuccess = R"({"code":0,"status":"success","message":""})";
constexpr std::size_t kFirstBuffer = shares::kUploadFirstBuffer;
constexpr auto kTurn = shares::kUploadTurn;

using Clock = std::chrono::steady_clock;

std::error_code last_error() { return {errno, std::system_category()}; }

std::string new_uuid() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

// The bytes of a font part that are not in its file yet. Its first size is
// its own; it doubles each time the client fills it, up to the largest size,
// out of the room that the buffers of all uploads share (utils/shares.hpp):
// what an upload holds follows what its client has sent.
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
  // It holds some of the room.
  bool grown() const { return capacity_ > kFirstBuffer; }
  std::size_t room_held() const { return capacity_ - std::min(capacity_, kFirstBuffer); }
  // What growing once more takes of the room.
  std::size_t next_growth() const { return std::min(capacity_ * 2, shares::kUploadLargestBuffer) - capacity_; }

  enum class Growth { grown, largest, no_room };
  // Doubles the buffer when the room has space for it.
  Growth grow() {
    if (capacity_ >= shares::kUploadLargestBuffer) return Growth::largest;
    const std::size_t bigger = capacity_ + next_growth();
    if (!shares::upload_room().take(connection_, bigger - capacity_)) return Growth::no_room;
    auto data = std::make_unique_for_overwrite<char[]>(bigger);
    std::memcpy(data.get(), data_.get(), size_);
    data_ = std::move(data);
    capacity_ = bigger;
    return Growth::grown;
  }

 private:
  void give_back() {
    shares::upload_room().give_back(connection_, room_held());
    capacity_ = 0;
  }

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::uint64_t connection_ = 0;
};

// A font part on its way into the cache: the bytes not written yet, and a
// temporary file in the cache folder that becomes a cache file only when it
// is complete. The file is open only while the upload writes, under one of
// the upload places (see take_place()). Dropped before it is complete, it
// leaves nothing behind.
//
// While the upload waits for its client, another upload that finds the room
// short may write the waiting one's bytes out (a spill), so what both touch
// is guarded by the mutex.
struct Spool : std::enable_shared_from_this<Spool> {
  // `ex`: the upload's own executor, a strand.
  Spool(std::uint64_t connection, const asio::any_io_executor& ex)
      : connection(connection), buffer(connection), closer(ex) {}
  ~Spool() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  const std::uint64_t connection;
  std::mutex m;
  PartBuffer buffer;     // the upload's own, but a spill's to take while it waits
  Clock::time_point filling_since = Clock::now();  // the buffer was last empty
  bool writing = false;  // bytes go to the file: the upload's own, or a spill's
  // Touched only by whoever writes.
  std::string path;  // the temporary file, once made
  std::optional<std::error_code> error;  // the file could not be made or written
  bool no_folder = false;                // the cache folder is missing and cannot be made
  // Touched on the upload's own strand only, and by its own write on a pool
  // thread while it writes.
  int fd = -1;                   // the file, open
  utils::SlotHold place;         // and the upload place it is open under
  Clock::time_point place_since{};  // taken then
  Clock::time_point last_write{};   // the upload's own bytes last went to disk
  asio::steady_timer closer;        // gives the place back once the upload stops writing
  bool closer_set = false;
};

// Creates the cache folder with its parents when it is missing or not a folder.
bool ensure_cache_folder() {
  std::error_code ec;
  const auto& dir = utils::CACHE_FONTS_DIR.get();
  if (std::filesystem::is_directory(dir, ec)) return true;
  std::filesystem::create_directories(dir, ec);
  return !ec && std::filesystem::is_directory(dir, ec);
}

std::error_code write_all(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Appends bytes to the spool's file, made on the first write, through `fd`,
// which is opened when it is not. A failure closes it and leaves no file.
// Blocking.
void append_to_file(Spool& spool, std::span<const char> bytes, int& fd) {
  if (spool.error || spool.no_folder) return;
  if (fd >= 0) {
  } else if (spool.path.empty()) {
    if (!ensure_cache_folder()) {
      spool.no_folder = true;
      return;
    }
    utils::TempFile tmp;
    if (auto ec = utils::create_temp_file(utils::CACHE_FONTS_DIR->native(), tmp)) {
      spool.error = ec;
      return;
    }
    fd = tmp.fd;
    spool.path = std::move(tmp.path);
  } else if ((fd = ::open(spool.path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)) < 0) {
    spool.error = last_error();
  }
  if (fd >= 0)
    if (auto ec = write_all(fd, bytes)) spool.error = ec;
  if (spool.error) {
    if (fd >= 0) ::close(std::exchange(fd, -1));
    ::unlink(spool.path.c_str());
    spool.path.clear();
  }
}

// Closes the upload's file, and gives its place back.
void close_file(Spool& spool) {
  if (spool.fd >= 0 && ::close(std::exchange(spool.fd, -1)) != 0 && !spool.error) {
    spool.error = last_error();
    ::unlink(spool.path.c_str());
    spool.path.clear();
  }
  spool.place.release();
}

// Takes the spool's file for writing, once no spill writes to it; ends it
// when it goes.
class Writing {
 public:
  static http::awaitable<Writing> begin(Spool& spool) {
    for (;;) {
      {
        std::lock_guard lk(spool.m);
        if (!spool.writing) {
          spool.writing = true;
          co_return Writing(spool);
        }
      }
      // A spill writes out what the upload had before it last waited: a moment.
      asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  Writing(Writing&& o) noexcept : spool_(std::exchange(o.spool_, nullptr)) {}
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;
  ~Writing() {
    if (!spool_) return;
    std::lock_guard lk(spool_->m);
    spool_->writing = false;
  }

 private:
  explicit Writing(Spool& spool) : spool_(&spool) {}
  Spool* spool_;
};

// Uploads that wait for their clients while their buffers hold some of the
// room, those whose buffers have been filling longest first: a client that
// sends a little now and then comes before one that sends steadily. An upload
// is in line only while it waits.
class WaitingLine {
 public:
  using Key = std::pair<Clock::time_point, std::uint64_t>;
  Key add(const std::shared_ptr<Spool>& spool, Clock::time_point filling_since) {
    std::lock_guard lk(m_);
    const Key key{filling_since, ++last_};
    line_.emplace(key, spool);
    return key;
  }
  void remove(const Key& key) {
    std::lock_guard lk(m_);
    line_.erase(key);
  }

  // Takes the bytes of those whose buffers have been filling longest, a turn
  // at least, of `connection`'s uploads only unless it is 0, until about
  // `wanted` of the room would come back: each spool, marked as written to,
  // with its bytes.
  std::vector<std::pair<std::shared_ptr<Spool>, PartBuffer>> take_oldest(std::size_t wanted, std::uint64_t connection) {
    std::vector<std::pair<std::shared_ptr<Spool>, PartBuffer>> taken;
    std::size_t freed = 0;
    const auto since = Clock::now() - kTurn;
    std::lock_guard lk(m_);
    for (auto it = line_.begin(); it != line_.end() && freed < wanted && it->first.first <= since;) {
      auto spool = it->second.lock();
      if (spool && connection != 0 && spool->connection != connection) {
        ++it;
        continue;
      }
      it = line_.erase(it);
      if (!spool) continue;
      std::lock_guard slk(spool->m);
      if (spool->writing || !spool->buffer.grown()) continue;
      freed += spool->buffer.room_held();
      spool->writing = true;
      spool->filling_since = Clock::now();
      taken.emplace_back(spool, std::exchange(spool->buffer, PartBuffer(spool->connection)));
    }
    return taken;
  }

 private:
  std::mutex m_;
  std::map<Key, std::weak_ptr<Spool>> line_;
  std::uint64_t last_ = 0;
};

// Never destroyed: uploads may still run while the process ends.
WaitingLine& waiting_line() {
  static auto* line = new WaitingLine;
  return *line;
}

// An upload waits for its client: meanwhile its buffer may go to disk.
class Waiting {
 public:
  explicit Waiting(const std::shared_ptr<Spool>& spool) {
    Clock::time_point since;
    {
      std::lock_guard lk(spool->m);
      since = spool->filling_since;
    }
    in_line_ = waiting_line().add(spool, since);
  }
  // Out of line, no spill takes its buffer any more.
  ~Waiting() { waiting_line().remove(in_line_); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  WaitingLine::Key in_line_;
};

// The place goes back once the upload has written nothing for a turn: the
// upload holds it while its client's bytes keep it writing, not while it
// waits for them. Checked a turn after the last write, not at every write.
void check_place_at(Spool& spool, Clock::time_point at) {
  spool.closer_set = true;
  spool.closer.expires_at(at);
  spool.closer.async_wait([weak = spool.weak_from_this()](boost::system::error_code ec) {
    auto spool = weak.lock();
    if (!spool || ec) return;
    spool->closer_set = false;
    {
      std::lock_guard lk(spool->m);
      // Its own write, or a spill's, goes on: the file stays open meanwhile.
      if (spool->writing) return check_place_at(*spool, Clock::now() + kTurn);
      if (Clock::now() - spool->last_write < kTurn) return check_place_at(*spool, spool->last_write + kTurn);
      spool->writing = true;
    }
    close_file(*spool);
    std::lock_guard lk(spool->m);
    spool->writing = false;
  });
}

void keep_place(Spool& spool) {
  if (!spool.closer_set && spool.place) check_place_at(spool, spool.last_write + kTurn);
}

// The upload's place, kept or taken. One held for a turn goes back first
// when uploads of other connections wait: a connection whose uploads keep
// writing holds no place for longer than that while others want one.
http::awaitable<void> take_place(Spool& spool) {
  auto& places = shares::upload_places();
  if (spool.place && Clock::now() - spool.place_since >= kTurn && places.others_wait(spool.connection))
    close_file(spool);
  if (spool.place) co_return;
  spool.place = co_await places.take(spool.connection);
  spool.place_since = Clock::now();
}

// Writes out bytes that a waiting upload held, for room, under a place of
// its own; the allocator gives the memory back soon.
http::awaitable<void> spill(std::shared_ptr<Spool> spool, PartBuffer bytes) {
  {
    auto place = co_await shares::upload_places().take(spool->connection);
    co_await utils::spawn_blocking([&] {
      int fd = -1;
      append_to_file(*spool, bytes.bytes(), fd);
      if (fd >= 0 && ::close(fd) != 0 && !spool->error) spool->error = last_error();
    });
  }
  {
    std::lock_guard lk(spool->m);
    spool->writing = false;
  }
  bytes = PartBuffer(spool->connection);
  utils::trim_heap_soon();
}

// Writes the buffer's bytes to the file, which stays open while the upload
// goes on writing.
http::awaitable<void> flush(Spool& spool) {
  auto writing = co_await Writing::begin(spool);
  co_await take_place(spool);
  co_await utils::spawn_blocking([&] { append_to_file(spool, spool.buffer.bytes(), spool.fd); });
  spool.last_write = Clock::now();
  spool.buffer.clear();
  {
    std::lock_guard lk(spool.m);
    spool.filling_since = spool.last_write;
  }
  keep_place(spool);
}

// A full buffer grows while the room allows, or else its bytes go to disk.
// When the room itself is short, so do the bytes of uploads that wait for
// their clients, those that have been filling longest first, to make room
// again.
http::awaitable<void> make_space(Spool& spool) {
  if (!spool.buffer.full()) co_return;
  const std::size_t wanted = spool.buffer.next_growth();
  const auto growth = spool.buffer.grow();
  if (growth == PartBuffer::Growth::grown) co_return;
  if (growth == PartBuffer::Growth::no_room) {
    auto& room = shares::upload_room();
    // Short of its connection's share only: the connection's own waiting uploads make room.
    const std::uint64_t whose = room.used() + wanted > room.total() ? 0 : spool.connection;
    auto ex = co_await asio::this_coro::executor;
    for (auto& [other, bytes] : waiting_line().take_oldest(wanted, whose))
      asio::co_spawn(ex, spill(std::move(other), std::move(bytes)), asio::detached);
  }
  co_await flush(spool);
}

// Takes the current part into a spool. What has arrived goes into its buffer
// at once; when nothing has, the upload waits for its client holding no
// buffer of its own, so that the buffer may go to disk meanwhile. A part that
// fits in the buffer stays there. Throws MultipartError when the part cannot
// be read to its end; its temporary file then goes with it.
http::awaitable<std::shared_ptr<Spool>> receive_font(http::MultipartReader& form, std::uint64_t connection) {
  auto spool = std::make_shared<Spool>(connection, co_await asio::this_coro::executor);
  for (;;) {
    if (std::size_t n = form.read_ready(spool->buffer.space())) {
      spool->buffer.added(n);
      co_await make_space(*spool);
      continue;
    }
    if (!form.in_part()) break;
    bool arrived = false;
    {
      // A buffer that holds none of the room is not worth writing out.
      std::optional<Waiting> waiting;
      if (spool->buffer.grown()) waiting.emplace(spool);
      arrived = co_await form.wait_ready();
    }
    if (arrived) continue;
    // A body that cannot be waited for so, or one that ended, is read into the buffer.
    const std::size_t n = co_await form.read_some(spool->buffer.space());
    if (n == 0) break;
    spool->buffer.added(n);
    co_await make_space(*spool);
  }
  co_return spool;
}

// Puts the complete part in place under `target`: the rest of its bytes go to
// its file (made now, when the part fitted in memory), which is renamed. Its
// size is taken from the file system. Blocking; the caller writes.
std::error_code commit(Spool& spool, const std::string& target, std::uint64_t& size) {
  append_to_file(spool, spool.buffer.bytes(), spool.fd);
  spool.buffer.clear();
  close_file(spool);
  if (spool.error || spool.no_folder) return {};
  struct stat st;
  if (::stat(spool.path.c_str(), &st) != 0) return last_error();
  if (::rename(spool.path.c_str(), target.c_str()) != 0) return last_error();
  spool.path.clear();
  size = static_cast<std::uint64_t>(st.st_size);
  return {};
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

// The client went away before its answer: nothing of its upload is saved.
http::Response client_gone() {
  log_warn(kTarget, "[upload_fonts] Upload not saved: its client went away before the answer");
  return http::Response::empty(500);  // read by nobody
}

// Saves a complete font part under a new name in the cache folder and adds its
// record, unless its client has gone by then.
http::awaitable<http::Response> save(http::Request& req, Spool& font, std::string key) {
  const std::string file_name = new_uuid();
  const std::string file_path = utils::CACHE_FONTS_DIR->native() + "/" + file_name;
  std::uint64_t size = 0;
  std::error_code ec;
  {
    auto writing = co_await Writing::begin(font);
    if (!font.place) font.place = co_await shares::upload_places().take(req.connection);
    ec = co_await utils::spawn_blocking([&] { return commit(font, file_path, size); });
  }
  if (font.no_folder) co_return http::Response::empty(500);
  if (font.error) co_return save_failed(*font.error);
  if (ec) co_return save_failed(ec);
  if (req.client_gone()) {
    co_await utils::spawn_blocking([&] { ::unlink(file_path.c_str()); });
    co_return client_gone();
  }
  log_info(kTarget, "[upload_fonts] Font file saved.");

  const std::string file_type(utils::mime_from_path(file_name));
  log_info(kTarget, "[upload_fonts] File type: {}", file_type);
  log_info(kTarget, "[upload_fonts] Original file name: {}", file_name);
  log_info(kTarget, "[upload_fonts] File size: {} bytes", size);
  log_info(kTarget, "[upload_fonts] File save path: {}", file_path);

  context::FontCache record;
  record.key = std::move(key);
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

}  // namespace

http::awaitable<http::Response> upload_fonts(http::Request& req) {
  auto boundary = http::form_boundary(req);
  if (!boundary)
    co_return http::Response::text(400, std::string(http::kInvalidBoundary), "text/plain; charset=utf-8");

  // The later of two parts of one name wins; a part that cannot be read to its
  // end leaves what was kept before, and ends the form.
  std::shared_ptr<Spool> font;
  std::optional<std::string> key;
  bool warned = false;  // one line says why an upload failed
  http::MultipartReader form(req, *boundary);
  try {
    try {
      while (auto part = co_await form.next_part()) {
        const std::string name = part->name.value_or("default");
        if (name == "font")
          font = co_await receive_font(form, req.connection);
        else if (name == "key")
          key = co_await form.read_text();
      }
    } catch (const http::MultipartError& e) {
      // A body past the limit is the client's own doing; one that stopped
      // arriving is worth a line, as the client is answered in vain or not at all.
      if (e.from_body() && e.what() != http::kLengthLimitExceeded) {
        log_warn(kTarget, "[upload_fonts] Upload failed, its body stopped arriving: {}", e.what());
        warned = true;
      }
    }
    if (!font || !key) co_return http::Response::json(std::string(kFailed));
    if (req.client_gone()) {
      if (warned) co_return http::Response::empty(500);
      co_return client_gone();
    }
    co_return co_await save(req, *font, std::move(*key));
  } catch (const boost::system::system_error& e) {
    // Its stream closed while it waited (for a place, say): it ends here, with what it held.
    if (e.code() == boost::asio::error::operation_aborted && !warned)
      log_warn(kTarget, "[upload_fonts] Upload failed, its body stopped arriving: {}", http::kStreamClosed);
    throw;
  }
}

}  // namespace fontdock::controller
