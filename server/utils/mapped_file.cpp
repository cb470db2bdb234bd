#include "server/utils/mapped_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "server/utils/text.hpp"

namespace fontdock::utils {

namespace {

// A file truncated by someone else while it is mapped turns reads past its
// new end into SIGBUS. The handler puts a page of zeros in place of the lost
// page and marks the mapping damaged, so the reader finishes on zeros and its
// caller drops the result. Every live mapping has a slot here; the handler
// only reads the table.
struct Slot {
  std::atomic<bool> used{false};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> damaged{false};
};

// Far more than the threads that ever read fonts at once.
constexpr std::size_t kSlots = 1024;
std::array<Slot, kSlots> g_slots;
std::uintptr_t g_page_size = 4096;
struct sigaction g_previous {};

bool patch_with_zeros(std::uintptr_t addr) {
  for (auto& slot : g_slots) {
    // begin is published last and withdrawn first: non-zero means end is valid.
    const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    if (begin == 0) continue;
    const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
    if (addr < begin || addr >= end) continue;
    void* page = reinterpret_cast<void*>(addr & ~(g_page_size - 1));
    if (::mmap(page, g_page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
      return false;
    slot.damaged.store(true, std::memory_order_release);
    return true;
  }
  return false;
}

void on_bus_error(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (patch_with_zeros(reinterpret_cast<std::uintptr_t>(info->si_addr))) {
    errno = saved_errno;
    return;
  }
  // Not one of ours: whatever handled it before does.
  if (g_previous.sa_flags & SA_SIGINFO) {
    g_previous.sa_sigaction(sig, info, context);
  } else if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
  } else {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGBUS, &dfl, nullptr);
    ::raise(SIGBUS);
  }
  errno = saved_errno;
}

void install_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) g_page_size = static_cast<std::uintptr_t>(page);
    struct sigaction sa {};
    sa.sa_sigaction = on_bus_error;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGBUS, &sa, &g_previous);
  });
}

int claim_slot(const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (!g_slots[i].used.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) continue;
    g_slots[i].damaged.store(false, std::memory_order_relaxed);
    g_slots[i].end.store(reinterpret_cast<std::uintptr_t>(data) + size, std::memory_order_release);
    g_slots[i].begin.store(reinterpret_cast<std::uintptr_t>(data), std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void free_slot(int i) {
  g_slots[i].begin.store(0, std::memory_order_release);
  g_slots[i].end.store(0, std::memory_order_release);
  g_slots[i].used.store(false, std::memory_order_release);
}

}  // namespace

std::optional<MappedFile> MappedFile::open(const std::string& path, std::string* why) {
  const auto fail = [why](std::string reason) -> std::optional<MappedFile> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  const auto system_error = [] { return io_error_text(std::error_code(errno, std::generic_category())); };
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(system_error());
  struct stat st {};
  // Checked on the opened file, so a path swapped after an earlier look changes nothing.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxSize) {
    ::close(fd);
    return fail(S_ISREG(st.st_mode) ? "it is larger than 4 GiB" : "not a regular file");
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) {
    ::close(fd);
    return MappedFile(nullptr, 0, -1);
  }
  install_handler();
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const std::string mmap_error = p == MAP_FAILED ? system_error() : std::string();
  ::close(fd);
  if (p == MAP_FAILED) return fail("it cannot be mapped: " + mmap_error);
  const auto* data = static_cast<const std::uint8_t*>(p);
  const int slot = claim_slot(data, size);
  if (slot < 0) {
    ::munmap(p, size);
    return fail("too many files are mapped at once");
  }
  return MappedFile(data, size, slot);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      slot_(std::exchange(other.slot_, -1)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

MappedFile::~MappedFile() { release(); }

bool MappedFile::damaged() const {
  return slot_ >= 0 && g_slots[slot_].damaged.load(std::memory_order_acquire);
}

void MappedFile::release() {
  if (slot_ >= 0) {
    // Out of the table before the range can be reused by another mapping.
    free_slot(slot_);
    ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  data_ = nullptr;
  size_ = 0;
  slot_ = -1;
}

}  // namespace fontdock::utils
