/*
 * Writes and reads JSON text so that strings with lone UTF-16 surrogates survive. Such a surrogate
 * is kept inside a string as its three raw bytes: parseJsonText puts them there when the strict
 * parser refuses the text, and appendJsonString turns them back into an escape. appendJson writes
 * compact text with sorted keys. forEachMember takes another path: it scans an object's syntax
 * with TokenReader and hands out each value as the untouched slice of the source.
 */
#include "service/json_util.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace mcpbridge {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i) {
  // The lead byte fixes the length: C3 A9 gives 2. C0, C1 and a stray continuation byte match no
  // range and give 0, as do F5 and above, which would exceed U+10FFFF.
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = s.size() - i;
  // Checks the bound as well as the bit pattern, so a sequence cut off at the end of the text
  // counts as invalid and is not read past.
  auto cont = [&](size_t k) { return k < n && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    // F0 below 90 would be an overlong form of a shorter sequence, and F4 above 8F lies beyond
    // U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// A lone surrogate held in a string: ED A0..BF 80..BF, the code point's UTF-8 pattern.
bool isSurrogateAt(std::string_view s, size_t i) {
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == 0xED &&
         (static_cast<unsigned char>(s[i + 1]) & 0xE0) == 0xA0 && (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80;
}

// Appends the \uXXXX escape of the surrogate held at s[i] (isSurrogateAt).
void appendSurrogateEscape(std::string& out, std::string_view s, size_t i) {
  static const char* hex = "0123456789abcdef";
  unsigned u = 0xD000 | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) | (static_cast<unsigned char>(s[i + 2]) & 0x3F);
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(u >> shift) & 15]);
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at s[i], or -1.
int escapeAt(std::string_view s, size_t i) {
  // The length is tested first, so i may lie beyond the end of the text; loneSurrogatesToBytes
  // relies on that when it looks for a second half.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = 2; k < 6; ++k) {
    int h = hexDigit(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8Len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Rewrites every lone surrogate escape of text into the surrogate's three raw bytes and
// leaves pairs to the parser. False when there is none, or when text is not valid UTF-8
// (the raw bytes are only unambiguous in text that had no invalid bytes of its own).
bool loneSurrogatesToBytes(std::string_view text, std::string& out) {
  bool any = false;
  for (size_t at = text.find("\\u"); at != std::string_view::npos && !any; at = text.find("\\u", at + 1)) {
    int u = escapeAt(text, at);
    any = u >= 0xD800 && u <= 0xDFFF;
  }
  if (!any || !validUtf8(text)) return false;
  // From here on the flag means that something was really rewritten, so text holding only proper
  // pairs still returns false.
  any = false;
  out.clear();
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\') {
      size_t next = text.find('\\', i);
      if (next == std::string_view::npos) next = text.size();
      out.append(text.substr(i, next - i));
      i = next;
      continue;
    }
    int u = escapeAt(text, i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high half directly followed by a low half is one character; its 12 bytes are copied
      // unchanged for the parser to combine.
      int low = escapeAt(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      // 0xD83D becomes ED, A0, BD: the top 4 bits, the middle 6 and the low 6. This is the form
      // isSurrogateAt recognises.
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
      i += 6;
      any = true;
      continue;
    }
    // Any other escape, an escaped backslash included, is copied whole so that its
    // second character is not taken for the start of another escape.
    size_t n = std::min<size_t>(u >= 0 ? 6 : 2, text.size() - i);
    out.append(text.substr(i, n));
    i += n;
  }
  return any;
}

// Shortest round-trip digits, written plainly unless very large or small
// (1e21 and up, below 1e-6), as JavaScript and most JSON peers write numbers.
void appendDouble(std::string& out, double d) {
  // JSON has no infinity or NaN (1e400 reads as infinity); JSON.stringify writes null.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  // Scientific form gives the shortest digits and the exponent separately: 1234.5 prints as
  // "1.2345e+03", so digits is "12345" and exp is 3.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  auto e = s.find('e');
  int exp = std::stoi(std::string(s.substr(e + 1)));
  std::string_view mant = s.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.remove_prefix(1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
  double a = std::fabs(d);
  // Zero is excluded because it is below 1e-6 but must be written plainly.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    if (neg) out.push_back('-');
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    // Going through to_string drops the padding of to_chars, so 1e-07 is written as 1e-7.
    out += std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  if (neg) out.push_back('-');
  // With digits "12345" and exp 3, point is 4 and the result is 1234.5. For 0.00012 it is -3,
  // which puts three zeros after "0."; for 1500 the digits "15" are padded to four places.
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(point - digits.size(), '0');
  } else {
    out.append(digits, 0, point);
    out.push_back('.');
    out.append(digits, point);
  }
}

}  // namespace

// Appends s as a quoted JSON string and accepts any bytes: valid UTF-8 is copied, surrogate bytes
// become their escape again, and other invalid bytes become the replacement character. Text
// already in out is kept.
void appendJsonString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8Len(s, i);
    // utf8Len rejects surrogate bytes as well, so this test must come before the general one for
    // invalid bytes, or the surrogate would be lost.
    if (n == 0 && isSurrogateAt(s, i)) {
      appendSurrogateEscape(out, s, i);
      i += 3;
      continue;
    }
    if (n == 0) {
      // One replacement per bad byte, then reading resumes at the next byte, so a valid character
      // right after it is kept.
      out += "\\ufffd";
      ++i;
      continue;
    }
    // The two characters are E2 80 A8 and E2 80 A9; masking the last bit matches both.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // U+2028 and U+2029 break JavaScript string literals.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// ED can only be a lead byte, so searching for it skips most text quickly. It also starts ordinary
// characters such as ED 95 9C, which is why each hit is tested.
bool hasLoneSurrogate(std::string_view s) {
  for (size_t i = s.find('\xED'); i != std::string_view::npos; i = s.find('\xED', i + 1))
    if (isSurrogateAt(s, i)) return true;
  return false;
}

// Unlike appendJsonString this adds no quotes and leaves all other bytes as they are, quotes,
// control characters and invalid bytes included.
std::string escapeLoneSurrogates(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    if (!isSurrogateAt(s, i)) {
      out.push_back(s[i++]);
      continue;
    }
    appendSurrogateEscape(out, s, i);
    i += 3;
  }
  return out;
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

// Recurses once per level, so the depth of v bounds the stack use; parseJson limits that depth for
// values it has read. A double without a fraction prints like an integer, 5.0 as 5.
void appendJson(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64: out += std::to_string(v.get_int64()); break;
    case json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case json::kind::double_: appendDouble(out, v.get_double()); break;
    case json::kind::string: appendJsonString(out, v.get_string()); break;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        appendJson(out, e);
      }
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      std::vector<const json::key_value_pair*> kv;
      kv.reserve(o.size());
      for (auto& p : o) kv.push_back(&p);
      // Sorts pointers, so the object keeps its own order and nothing is copied. Equal objects
      // give equal text whatever order their members were inserted in: {"b":1,"a":2} is written as
      // {"a":2,"b":1}.
      std::stable_sort(kv.begin(), kv.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out.push_back('{');
      bool first = true;
      for (auto* p : kv) {
        if (!first) out.push_back(',');
        first = false;
        appendJsonString(out, p->key());
        out.push_back(':');
        appendJson(out, p->value());
      }
      out.push_back('}');
      break;
    }
  }
}

std::string toJson(const json::value& v) {
  std::string out;
  appendJson(out, v);
  return out;
}

// Changes the value in place, through all arrays and objects. Integers beyond 2^53 are rounded to
// the nearest double: 9007199254740993 becomes 9007199254740992.
void numbersToDouble(json::value& v) {
  switch (v.kind()) {
    case json::kind::int64: v = static_cast<double>(v.get_int64()); break;
    case json::kind::uint64: v = static_cast<double>(v.get_uint64()); break;
    case json::kind::array:
      for (auto& e : v.get_array()) numbersToDouble(e);
      break;
    case json::kind::object:
      for (auto& p : v.get_object()) numbersToDouble(p.value());
      break;
    default: break;
  }
}

// On success ec is clear, even if the first attempt failed. Strings of the result may then hold
// raw surrogate bytes, which are not valid UTF-8 and must be written with appendJsonString or
// tested with hasLoneSurrogate.
json::value parseJsonText(std::string_view text, boost::system::error_code& ec, json::storage_ptr sp,
                          const json::parse_options& opt) {
  json::value v = json::parse(text, ec, sp, opt);
  if (!ec) return v;
  // The parser refuses lone surrogate escapes; only then is the text looked at again.
  std::string bytes;
  if (!loneSurrogatesToBytes(text, bytes)) return v;
  json::parse_options lenient = opt;
  // Invalid UTF-8 may be allowed here because loneSurrogatesToBytes has already checked the source
  // text, so the only invalid bytes are those it put in.
  lenient.allow_invalid_utf8 = true;
  boost::system::error_code again;
  json::value w = json::parse(bytes, again, sp, lenient);
  // If the text has some other error too, the caller gets the first parse's error, which refers to
  // the text as it was passed in.
  if (again) return v;
  ec = {};
  return w;
}

bool parseJson(std::string_view text, json::value& out, std::string& err) {
  boost::system::error_code ec;
  json::parse_options opt;
  opt.max_depth = 1000;  // deep enough for any design payload, shallow enough for recursion
  // out is assigned even when parsing fails, so its former value is gone; err is written only on
  // failure.
  out = parseJsonText(text, ec, {}, opt);
  if (ec) {
    err = ec.message();
    return false;
  }
  return true;
}

namespace {

// Syntax checks of single JSON tokens at s[i]; each advances i past the token.
struct TokenReader {
  // The reader holds a view and copies nothing, so the text must outlive it. After a method
  // returns false, i may stand in the middle of a token.
  std::string_view s;
  size_t i = 0;

  bool more() const { return i < s.size(); }
  char peek() const { return s[i]; }
  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // Skips blanks before the character. On a mismatch the blanks stay consumed, but the character
  // itself does not, so another take can try it.
  bool take(char c) {
    ws();
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  }
  // Expects i on the opening quote and skips no blanks, so callers run ws() first.
  bool string() {
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size();) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (i + 1 >= s.size()) return false;
        char e = s[i + 1];
        if (e == 'u') {
          // Only the four hex digits are checked, not whether surrogates pair up, since
          // parseJsonText copes with lone ones.
          if (escapeAt(s, i) < 0) return false;
          i += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          i += 2;
        } else {
          return false;
        }
        continue;
      }
      size_t n = c < 0x80 ? 1 : utf8Len(s, i);
      if (n == 0) return false;
      i += n;
    }
    return false;
  }
  bool digits() {
    // At least one digit is required, which makes "1." and "1e" invalid in number().
    size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  }
  bool number() {
    if (i < s.size() && s[i] == '-') ++i;
    // A leading zero stands alone. Of "012" this consumes only the 0, and the caller then fails on
    // the 1, where it expects a comma, a closing bracket or the end.
    if (i < s.size() && s[i] == '0') ++i;
    else if (!digits()) return false;
    // The comma expression steps over the point and then demands digits behind it.
    if (i < s.size() && s[i] == '.' && (++i, !digits())) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      if (!digits()) return false;
    }
    return true;
  }
  bool word(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }
  bool scalar() {
    if (i >= s.size()) return false;
    switch (s[i]) {
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      // Any other character is tried as a number, which fails unless it is a digit or a minus
      // sign.
      default: return number();
    }
  }
  // One value of any depth, without recursion: one bit per open level (object or array).
  bool value() {
    // For [1,{"a":2}] the stack goes from array to array and object, shrinks at each closing
    // bracket, and the value ends when it is empty. Nesting costs heap bits and not call stack, so
    // very deep input cannot overflow it.
    std::vector<bool> inObject;
    for (;;) {
      ws();
      if (i >= s.size()) return false;
      char c = s[i];
      if (c == '{' || c == '[') {
        ++i;
        ws();
        // An empty object or array is already a complete value, so it opens no level.
        if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
          ++i;
        } else {
          inObject.push_back(c == '{');
          // In an object the first key and its colon are consumed here, so the next round starts
          // at the member's value.
          if (c == '{' && !(string() && take(':'))) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // A value is complete: close levels until one goes on with another member.
      for (;;) {
        // i now stands right behind the value, so the caller can cut the slice without trailing
        // blanks.
        if (inObject.empty()) return true;
        ws();
        if (i >= s.size()) return false;
        if (s[i] == ',') {
          ++i;
          if (inObject.back()) {
            ws();
            if (!(string() && take(':'))) return false;
          }
          // Back to the outer loop, which demands another value. This is what rejects a trailing
          // comma as in [1,].
          break;
        }
        if (s[i] != (inObject.back() ? '}' : ']')) return false;
        ++i;
        inObject.pop_back();
      }
    }
  }
};

}  // namespace

// Calls member in text order, once for each member, so duplicate keys are all reported. False
// means bad syntax or that member itself returned false, and members before that point have
// already been delivered. rawValue is a view into text, and key lasts only for the call.
bool forEachMember(std::string_view text,
                   const std::function<bool(const json::string& key, std::string_view rawValue)>& member) {
  TokenReader r{text};
  if (!r.take('{')) return false;
  r.ws();
  if (r.more() && r.peek() == '}') {
    ++r.i;
  } else {
    for (;;) {
      r.ws();
      size_t keyAt = r.i;
      if (!r.string()) return false;
      boost::system::error_code ec;
      json::value key = parseJsonText(text.substr(keyAt, r.i - keyAt), ec);
      if (ec || !r.take(':')) return false;
      r.ws();
      size_t valueAt = r.i;
      // The value is checked in full before member sees it, so the callback gets one complete JSON
      // value whose numbers and spelling are unchanged.
      if (!r.value()) return false;
      if (!member(key.get_string(), text.substr(valueAt, r.i - valueAt))) return false;
      // After a comma the loop requires another key, so a trailing comma is an error.
      if (r.take(',')) continue;
      if (!r.take('}')) return false;
      break;
    }
  }
  r.ws();
  // Anything but blanks after the closing brace makes the result false, though by then the members
  // have been delivered.
  return !r.more();
}

}  // namespace mcpbridge
