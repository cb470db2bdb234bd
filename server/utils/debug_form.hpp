#pragma once
// The debug form that log texts print where the message shows {:?}:
// texts and paths in double quotes with quotes, backslashes and control
// characters escaped, lists as [a, b], pairs as (a, b), optionals as
// Some(x)/None, numbers and booleans plainly.
//
//   log::info(kTarget, "[get_user_font_dirs] Detected user font directories: {}", dbg(dirs));
#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace fontdock::utils {

// Appends the quoted, escaped form of a UTF-8 text ("a\"b\n"). Bytes that are
// not valid UTF-8 are written as \x.. escapes.
void append_debug_string(std::string& out, std::string_view text);

std::string debug_string(std::string_view text);

// Overload set for the value kinds the logs print.
inline void append_debug(std::string& out, std::string_view v) { append_debug_string(out, v); }
inline void append_debug(std::string& out, const std::string& v) { append_debug_string(out, v); }
inline void append_debug(std::string& out, const char* v) { append_debug_string(out, v); }
inline void append_debug(std::string& out, const std::filesystem::path& v) { append_debug_string(out, v.native()); }
inline void append_debug(std::string& out, bool v) { out += v ? "true" : "false"; }

template <class T>
  requires std::is_arithmetic_v<T>
void append_debug(std::string& out, T v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}

template <class T>
void append_debug(std::string& out, const std::optional<T>& v);
template <class A, class B>
void append_debug(std::string& out, const std::pair<A, B>& v);
template <class T, class A>
void append_debug(std::string& out, const std::vector<T, A>& v);
template <class T, class C, class A>
void append_debug(std::string& out, const std::set<T, C, A>& v);
template <class T, class H, class E, class A>
void append_debug(std::string& out, const std::unordered_set<T, H, E, A>& v);
template <class K, class V, class C, class A>
void append_debug(std::string& out, const std::map<K, V, C, A>& v);
template <class K, class V, class H, class E, class A>
void append_debug(std::string& out, const std::unordered_map<K, V, H, E, A>& v);

namespace detail {
template <class R>
void append_debug_list(std::string& out, const R& range, char open, char close) {
  out += open;
  bool first = true;
  for (const auto& e : range) {
    if (!first) out += ", ";
    first = false;
    append_debug(out, e);
  }
  out += close;
}
template <class M>
void append_debug_map(std::string& out, const M& map) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ", ";
    first = false;
    append_debug(out, k);
    out += ": ";
    append_debug(out, v);
  }
  out += '}';
}
}  // namespace detail

template <class T, class A>
void append_debug(std::string& out, const std::vector<T, A>& v) { detail::append_debug_list(out, v, '[', ']'); }
template <class T, class C, class A>
void append_debug(std::string& out, const std::set<T, C, A>& v) { detail::append_debug_list(out, v, '{', '}'); }
template <class T, class H, class E, class A>
void append_debug(std::string& out, const std::unordered_set<T, H, E, A>& v) { detail::append_debug_list(out, v, '{', '}'); }
template <class K, class V, class C, class A>
void append_debug(std::string& out, const std::map<K, V, C, A>& v) { detail::append_debug_map(out, v); }
template <class K, class V, class H, class E, class A>
void append_debug(std::string& out, const std::unordered_map<K, V, H, E, A>& v) { detail::append_debug_map(out, v); }

template <class T>
void append_debug(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  append_debug(out, *v);
  out += ')';
}

template <class A, class B>
void append_debug(std::string& out, const std::pair<A, B>& v) {
  out += '(';
  append_debug(out, v.first);
  out += ", ";
  append_debug(out, v.second);
  out += ')';
}

// Wrapper that fmt prints in debug form: fmt::format("{}", dbg(x)).
template <class T>
struct Debug {
  const T& value;
};
template <class T>
Debug<T> dbg(const T& v) { return Debug<T>{v}; }

template <class T>
std::string to_debug(const T& v) {
  std::string s;
  append_debug(s, v);
  return s;
}

}  // namespace fontdock::utils

template <class T>
struct fmt::formatter<fontdock::utils::Debug<T>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const fontdock::utils::Debug<T>& d, Ctx& ctx) const {
    std::string s;
    fontdock::utils::append_debug(s, d.value);
    return fmt::formatter<std::string_view>::format(s, ctx);
  }
};
