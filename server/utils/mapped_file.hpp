#pragma once
// A font file mapped read-only, for the parser to borrow its bytes. Mapping
// instead of copying keeps a file's cost at the pages the parser touches, and
// opening never waits: a FIFO or a device is refused, not read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace fontdock::utils {

class MappedFile {
 public:
  // OpenType offsets are 32-bit: a font never needs more than this.
  static constexpr std::uint64_t kMaxSize = std::uint64_t(1) << 32;

  // Maps a regular file of at most kMaxSize bytes; nothing when the path
  // cannot be opened, is no regular file, is larger, or cannot be mapped
  // (also when 1024 mappings are already alive), with the reason in `why`
  // when given. An empty file gives empty bytes.
  static std::optional<MappedFile> open(const std::string& path, std::string* why = nullptr);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

  // True once a read fell past the end of a file that shrank while mapped:
  // such reads see zeros instead of ending the process, so what was read is
  // not the file.
  bool damaged() const;

 private:
  MappedFile(const std::uint8_t* data, std::size_t size, int slot) : data_(data), size_(size), slot_(slot) {}
  void release();

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  int slot_ = -1;  // its entry in the table the bus-error handler reads; -1 for an empty file
};

}  // namespace fontdock::utils
