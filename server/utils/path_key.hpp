#pragma once
// Paths compared component by component, not character by character:
// "/a//b/", "/a/./b" and "/a/b" are the same key; "/a/b" lies under "/a" but
// "/ab" does not. The text as given is kept for output (JSON, logs).
#include <compare>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace fontdock::utils {

// The components joined by single "/": repeated separators, a trailing
// separator and "." (except a leading one of a relative path) are dropped;
// ".." is kept as a component.
std::string normalize_path(std::string_view path);

bool path_equal(std::string_view a, std::string_view b);

// True when base's components are the leading components of path.
bool path_starts_with(std::string_view path, std::string_view base);

// Orders by components: a separator sorts before any other byte.
std::strong_ordering path_compare(std::string_view a, std::string_view b);

class PathKey {
 public:
  PathKey() = default;
  PathKey(std::string text) : text_(std::move(text)), normal_(normalize_path(text_)) {}
  PathKey(std::string_view text) : PathKey(std::string(text)) {}
  PathKey(const char* text) : PathKey(std::string(text)) {}
  PathKey(const std::filesystem::path& p) : PathKey(p.native()) {}

  // The text as given.
  const std::string& text() const { return text_; }
  const std::string& normal() const { return normal_; }
  std::filesystem::path path() const { return text_; }

  friend bool operator==(const PathKey& a, const PathKey& b) { return a.normal_ == b.normal_; }
  friend std::strong_ordering operator<=>(const PathKey& a, const PathKey& b) {
    return path_compare(a.normal_, b.normal_);
  }

 private:
  std::string text_;
  std::string normal_;
};

struct PathKeyHash {
  std::size_t operator()(const PathKey& k) const noexcept { return std::hash<std::string>{}(k.normal()); }
};

}  // namespace fontdock::utils

template <>
struct std::hash<fontdock::utils::PathKey> : fontdock::utils::PathKeyHash {};
