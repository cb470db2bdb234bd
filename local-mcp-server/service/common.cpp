#include "service/common.hpp"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

#include <boost/json.hpp>

#include "service/json_util.hpp"

#ifndef MCPBRIDGE_ALLOWED_ORIGINS
#define MCPBRIDGE_ALLOWED_ORIGINS ""
#endif

namespace mcpbridge {

namespace json = boost::json;

asio::io_context& ioContext() {
  // Never destroyed: tasks still suspended at exit must not outlive their context.
  static auto* ctx = new asio::io_context(1);
  return *ctx;
}

std::int64_t nowMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Appends s as the JSON serializer writes it, without a temporary string.
void appendSerialized(std::string& out, std::string_view s) {
  // The serializer would copy a lone surrogate's bytes, which no page can read.
  if (hasLoneSurrogate(s)) {
    appendJsonString(out, s);
    return;
  }
  json::serializer sr;
  sr.reset(json::string_view(s.data(), s.size()));
  while (!sr.done()) {
    std::size_t at = out.size();
    std::size_t room = std::max<std::size_t>(s.size() + 16, 64);
    out.resize(at + room);
    out.resize(at + sr.read(out.data() + at, room).size());
  }
}

}  // namespace

std::string encodeMessage(const Message& m) {
  std::string out;
  out.reserve(m.cmd.size() + m.data.size() + m.data.size() / 8 + 48);
  out += "{\"id\":";
  char num[24];
  out.append(num, std::to_chars(num, num + sizeof num, m.id).ptr);
  out += ",\"cmd\":";
  appendSerialized(out, m.cmd);
  if (!m.data.empty()) {
    out += ",\"data\":";
    appendSerialized(out, m.data);
  }
  out += "}";
  return out;
}

namespace {

bool isKey(std::string_view k, const char* name) {
  return k.size() == std::strlen(name) && ::strncasecmp(k.data(), name, k.size()) == 0;
}

// One member of a page message into m; false when its value has the wrong type.
bool readMember(Message& m, std::string_view k, const json::value& val) {
  if (val.is_null()) return true;  // null leaves the field as it is
  if (isKey(k, "id")) {
    if (val.is_int64()) m.id = val.as_int64();
    else if (val.is_uint64() && val.as_uint64() <= INT64_MAX) m.id = static_cast<std::int64_t>(val.as_uint64());
    else return false;
  } else if (isKey(k, "cmd")) {
    if (!val.is_string()) return false;
    m.cmd = val.as_string();
  } else if (isKey(k, "data")) {
    if (!val.is_string()) return false;
    m.data = val.as_string();
  }
  return true;
}

}  // namespace

std::optional<Message> decodeMessage(std::string_view text) {
  Message m;
  {
    boost::system::error_code ec;
    // The parsed tree lives only here: keep small ones on the stack.
    unsigned char scratch[4096];
    json::monotonic_resource mr(scratch, sizeof scratch);
    json::value v = json::parse(json::string_view(text.data(), text.size()), ec, &mr);
    if (!ec) {
      if (!v.is_object()) return std::nullopt;
      for (auto& [k, val] : v.as_object())
        if (!readMember(m, k, val)) return std::nullopt;
      return m;
    }
  }
  // Refused by the parser: too deep for it (unknown members may nest any depth, they are
  // skipped) or holding a lone surrogate escape. Only the three known members are decoded.
  bool ok = forEachMember(text, [&](const json::string& k, std::string_view raw) {
    if (!isKey(k, "id") && !isKey(k, "cmd") && !isKey(k, "data")) return true;
    boost::system::error_code ec;
    json::value val = parseJsonText(raw, ec);
    return !ec && readMember(m, k, val);
  });
  if (!ok) return std::nullopt;
  return m;
}

const std::vector<std::string>& AllowedOrigins() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    std::string_view rest = MCPBRIDGE_ALLOWED_ORIGINS;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      if (auto o = rest.substr(0, comma); !o.empty()) out.emplace_back(o);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  }();
  return list;
}

bool isAllowedOrigin(std::string_view origin) {
  for (auto& o : AllowedOrigins())
    if (o == origin) return true;
  return false;
}

std::string localNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace mcpbridge
