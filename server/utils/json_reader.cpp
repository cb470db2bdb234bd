/*
 * Reads JSON text straight into C++ objects, with no document tree in between. The parser calls
 * Handler for each token; Handler keeps a stack of open containers and asks the type descriptions
 * where the next value goes and what it may be. The first mismatch is stored as a Fail, stops the
 * parser, and read_into turns it into an Error with line and column. A second, smaller handler
 * lists an object's members and notes names repeated inside them. String escaping for output is
 * here too.
 */
#include "server/utils/json_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace fontdock::json {

// The base class is built first, so message is still whole when it is formatted and is moved into
// message_ afterwards.
Error::Error(Kind kind, std::string message, std::size_t line, std::size_t column)
    : std::runtime_error(fmt::format("{} at line {} column {}", message, line, column)),
      kind_(kind),
      message_(std::move(message)),
      line_(line),
      column_(column) {}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  // Runs of characters that need no escape are copied at once.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up compare above 0x20 and UTF-8 text passes through
    // unescaped instead of looking like control characters.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flush the plain run before the escape. For a"b the first run is a, then the escaped quote
    // follows, and the next run starts at b.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  // The run after the last escape, or the whole string when nothing was escaped.
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

namespace detail {
namespace {

TypeDesc scalar(TypeDesc::Kind k, const char* expecting) { return TypeDesc{k, expecting}; }

}  // namespace

// The second argument is the text that follows "expected" in error messages. Each description is a
// function-local static, so references and pointers to it stay valid while parsing.
const TypeDesc& string_desc() { static const TypeDesc d = scalar(TypeDesc::Kind::string, "a string"); return d; }
const TypeDesc& bool_desc() { static const TypeDesc d = scalar(TypeDesc::Kind::boolean, "a boolean"); return d; }
const TypeDesc& u64_desc() { static const TypeDesc d = scalar(TypeDesc::Kind::u64, "u64"); return d; }
const TypeDesc& u32_desc() { static const TypeDesc d = scalar(TypeDesc::Kind::u32, "u32"); return d; }
const TypeDesc& i64_desc() { static const TypeDesc d = scalar(TypeDesc::Kind::i64, "i64"); return d; }
const TypeDesc& f32_desc() { static const TypeDesc d = scalar(TypeDesc::Kind::f32, "f32"); return d; }
const TypeDesc& f64_desc() { static const TypeDesc d = scalar(TypeDesc::Kind::f64, "f64"); return d; }

const TypeDesc& system_time_desc() {
  // Static because the description below keeps a pointer into this array. The order matters too:
  // it is the order of the values in the array form.
  static const FieldDesc fields[] = {
      {"secs_since_epoch", &type_of<std::uint64_t>,
       [](void* r, const void*) -> void* { return &static_cast<SystemTime*>(r)->secs; }, nullptr},
      {"nanos_since_epoch", &type_of<std::uint32_t>,
       [](void* r, const void*) -> void* { return &static_cast<SystemTime*>(r)->nanos; }, nullptr},
  };
  static const TypeDesc d = [] {
    TypeDesc t{TypeDesc::Kind::record, "struct SystemTime"};
    t.fields = fields;
    t.field_count = 2;
    t.record_name = "SystemTime";
    t.deny_unknown = true;
    t.finish = [](void* p) -> std::string {
      auto* t = static_cast<SystemTime*>(p);
      // A u32 holds at most 4294967295 nanoseconds, so the carry is at most 4. For example [10,
      // 2500000000] becomes 12 seconds and 500000000 nanoseconds.
      std::uint64_t carry = t->nanos / 1'000'000'000u;
      // Tested before the addition, since unsigned overflow would wrap silently.
      if (t->secs > std::numeric_limits<std::uint64_t>::max() - carry)
        return "overflow deserializing SystemTime epoch offset";
      t->secs += carry;
      t->nanos %= 1'000'000'000u;
      // Seconds must also fit a signed 64-bit count, although the field itself is unsigned.
      if (t->secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return "overflow deserializing SystemTime";
      return {};
    };
    return t;
  }();
  return d;
}

namespace {

using boost::json::error_code;

// Raised inside the handler; the parser stops and the position is added after.
struct Fail {
  Error::Kind kind;
  std::string message;
  std::size_t advance;  // bytes from the parser's stop to the end of the token
};

// Like the Display of a float in error texts: the shortest digits that read
// back, in plain decimal (no exponent), with at least one fractional digit.
std::string float_text(double d) {
  // parse_number gives infinity for a number beyond the range of double; it has no digits to
  // rearrange.
  if (!std::isfinite(d)) return fmt::format("{}", d);
  std::string shortest = fmt::format("{}", d);
  std::string sign;
  if (shortest.front() == '-') {
    sign = "-";
    shortest.erase(0, 1);
  }
  // Split the text into bare digits and the place of the decimal point, then let the exponent move
  // the point. 1.5e-07 gives digits 15 and point 1 - 7 = -6, hence 0.00000015; 1e+20 gives digit 1
  // and point 21, hence 1, twenty zeros and .0.
  int exp = 0;
  if (auto e = shortest.find('e'); e != std::string::npos) {
    exp = std::stoi(shortest.substr(e + 1));
    shortest.resize(e);
  }
  std::string digits;
  int point = 0;  // digits before the decimal point
  if (auto dot = shortest.find('.'); dot != std::string::npos) {
    digits = shortest.substr(0, dot) + shortest.substr(dot + 1);
    point = static_cast<int>(dot);
  } else {
    digits = shortest;
    point = static_cast<int>(shortest.size());
  }
  point += exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  // Strip leading zeros of the integer part ("00.5" cannot occur, "0.5" stays).
  while (out.size() > 1 && out[0] == '0' && out[1] != '.') out.erase(0, 1);
  return sign + out;
}

// Decimal magnitude of a JSON number text: positive when it is at least 1.
long long magnitude(std::string_view t) {
  // Counts integer digits from the first nonzero one, or subtracts the zeros that follow the point
  // when the integer part is zero, then adds the exponent. 123.4e2 gives 3 + 2 = 5; 0.001 and 1e-3
  // both give -2.
  std::size_t i = t.starts_with('-') ? 1 : 0;
  long long mag = 0;
  bool nonzero = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    if (t[i] != '0') nonzero = true;
    if (nonzero) ++mag;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      if (nonzero) continue;
      if (t[i] != '0') nonzero = true;
      else --mag;
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    long long e = 0;
    bool neg = false;
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    // Capped at each step so that a very long exponent cannot overflow; the cap is far beyond the
    // range of a double.
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) e = std::min(e * 10 + (t[i] - '0'), 1'000'000'000LL);
    mag += neg ? -e : e;
  }
  return mag;
}

// The nearest value of the type; beyond its range, infinity or zero.
template <class F>
F parse_number(std::string_view t) {
  F v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars reports overflow and underflow with the same code and leaves v unchanged, so the
  // text itself must tell them apart: 1e400 has magnitude 401 and gives infinity, 1e-400 has -399
  // and gives zero. The sign is kept in both cases.
  if (r.ec == std::errc::result_out_of_range) {
    bool neg = t.starts_with('-');
    if (magnitude(t) > 0)
      v = neg ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
    else
      v = neg ? -F(0) : F(0);
  }
  return v;
}

// Callbacks for basic_parser, driven by a TypeDesc. A container's begin pushes a frame and its end
// pops it; a key stores the destination in the top frame, and the value after it fetches that
// destination through slot. Returning false with ec set stops the parser. While the top frame is a
// skip frame, values are passed over without being stored or type-checked.
class Handler {
 public:
  // basic_parser requires these four limits; the largest size_t in effect turns them off.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Handler(const TypeDesc& root, void* dest, RepeatedKeys repeats)
      : root_(&root), root_dest_(dest), repeats_(repeats) {}

  std::optional<Fail> failure;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  // The parser reports where it stopped: before the closing quote or bracket,
  // at the start of a literal, after a number. Errors point at the token's end.
  bool on_object_begin(error_code& ec) { advance_ = 1; return begin(true, ec); }
  bool on_array_begin(error_code& ec) { advance_ = 1; return begin(false, ec); }
  bool on_object_end(std::size_t, error_code& ec) { advance_ = 1; return end(ec); }
  bool on_array_end(std::size_t, error_code& ec) { advance_ = 1; return end(ec); }

  bool on_key_part(std::string_view s, std::size_t, error_code&) {
    // A key may arrive in pieces, with the last one going to on_key, so pieces are gathered here
    // first.
    if (!skipping()) key_.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, error_code& ec) {
    if (skipping()) return true;
    key_.append(s);
    advance_ = 1;
    bool ok = key(ec);
    // key may have moved the string into a map or left it untouched; clearing makes it empty for
    // the next key either way.
    key_.clear();
    return ok;
  }
  bool on_string_part(std::string_view s, std::size_t, error_code&) {
    if (!skipping()) text_.append(s);
    return true;
  }
  bool on_string(std::string_view s, std::size_t, error_code& ec) {
    if (skipping()) return true;
    text_.append(s);
    advance_ = 1;
    bool ok = scalar_string(ec);
    // As with key_, the text may or may not have been moved out.
    text_.clear();
    return ok;
  }
  bool on_number_part(std::string_view s, error_code&) {
    if (!skipping()) number_.append(s);
    return true;
  }
  bool on_int64(std::int64_t v, std::string_view s, error_code& ec) {
    // The integer value 0 has lost its sign, so the sign is looked up in the text. If the number
    // came in pieces, its first character is in number_ and not in s.
    bool negative_zero = v == 0 && (number_.empty() ? s : std::string_view(number_)).starts_with('-');
    number_.clear();
    if (skipping()) return true;
    advance_ = 0;
    // "-0" is a negative number: refused by the unsigned fields, -0.0 for floats.
    if (negative_zero) return floating("-0", ec);
    // For a negative v the unsigned argument is a wrapped value; integer reads i instead whenever
    // negative is set.
    return integer(v < 0, static_cast<std::uint64_t>(v), v, ec);
  }
  bool on_uint64(std::uint64_t v, std::string_view, error_code& ec) {
    number_.clear();
    if (skipping()) return true;
    advance_ = 0;
    // The signed argument is a placeholder, because integer reads u when negative is false.
    return integer(false, v, 0, ec);
  }
  bool on_double(double, std::string_view s, error_code& ec) {
    // The parser's own double is ignored. The full digits are kept so that floating can round them
    // once, directly to the field's type.
    number_.append(s);
    std::string text = std::move(number_);
    number_.clear();
    if (skipping()) return true;
    advance_ = 0;
    return floating(text, ec);
  }
  bool on_bool(bool b, error_code& ec) {
    if (skipping()) return true;
    advance_ = b ? 4 : 5;
    Slot s;
    if (!slot(s, ec)) return false;
    if (s.skip) return true;
    const TypeDesc* d = unwrap(s);
    if (d->kind != TypeDesc::Kind::boolean) return invalid_type(b ? "boolean `true`" : "boolean `false`", *d, ec);
    *static_cast<bool*>(s.dest) = b;
    return true;
  }
  bool on_null(error_code& ec) {
    if (skipping()) return true;
    advance_ = 4;
    Slot s;
    if (!slot(s, ec)) return false;
    if (s.skip) return true;
    // Tested before any unwrap, which would engage the optional. null therefore empties the
    // outermost optional, and for other types it is an error.
    if (s.desc->kind == TypeDesc::Kind::optional) {
      s.desc->clear(s.dest);
      return true;
    }
    return invalid_type("null", *s.desc, ec);
  }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }

 private:
  enum class FrameType { record_object, record_array, list, map, skip };
  // One open container. dest is the object being filled and desc its description; both are null in
  // skip frames, so code that reads them must rule out that type first.
  struct Frame {
    FrameType type;
    const TypeDesc* desc;
    void* dest;
    // Bit i is set once field i has been given, which is why a record may have at most 64 fields.
    std::uint64_t seen = 0;
    // Array forms: the number of values started so far, which for a record is also the next field
    // to fill.
    std::size_t index = 0;
    std::size_t depth = 0;  // skip frames: open containers
    // object forms: where the next value goes
    const TypeDesc* pending_desc = nullptr;
    void* pending_dest = nullptr;
    bool pending_skip = false;
    std::size_t pending_field = 0;
  };
  struct Slot {
    const TypeDesc* desc = nullptr;
    void* dest = nullptr;
    bool skip = false;
  };

  bool skipping() const { return !stack_.empty() && stack_.back().type == FrameType::skip; }

  // Records the real cause and stops the parser. advance_ must already be set by the callback,
  // since it becomes part of the error position.
  bool fail(Error::Kind k, std::string msg, error_code& ec) {
    failure = Fail{k, std::move(msg), advance_};
    // Just a code that makes the parser stop. read_into looks at failure first, so this code's own
    // text is not reported.
    ec = boost::json::error::test_failure;
    return false;
  }

  bool invalid_type(std::string_view unexpected, const TypeDesc& d, error_code& ec) {
    return fail(Error::Kind::invalid_type, fmt::format("invalid type: {}, expected {}", unexpected, d.expecting), ec);
  }
  bool invalid_value(std::string_view unexpected, const TypeDesc& d, error_code& ec) {
    return fail(Error::Kind::invalid_value, fmt::format("invalid value: {}, expected {}", unexpected, d.expecting),
                ec);
  }

  // Where the value that starts now goes.
  bool slot(Slot& out, error_code& ec) {
    // No open container means that this is the root value.
    if (stack_.empty()) {
      out = Slot{root_, root_dest_, false};
      return true;
    }
    Frame& f = stack_.back();
    switch (f.type) {
      case FrameType::record_object:
      case FrameType::map:
        out = Slot{f.pending_desc, f.pending_dest, f.pending_skip};
        return true;
      case FrameType::record_array: {
        // One value more than the record has fields. Too few are caught in end.
        if (f.index >= f.desc->field_count)
          return fail(Error::Kind::syntax, "trailing characters", ec);
        const FieldDesc& fd = f.desc->fields[f.index++];
        out = Slot{&fd.type(), fd.access(f.dest, fd.ctx), false};
        return true;
      }
      case FrameType::list:
        ++f.index;
        // The element is added with its default value and then filled in place. Its address holds
        // until the next append, and by then the element, with anything nested in it, has been
        // read completely.
        out = Slot{&f.desc->element(), f.desc->append(f.dest), false};
        return true;
      case FrameType::skip:
        out.skip = true;
        return true;
    }
    return true;
  }

  // Optionals holding a value: engage and read into the inner type.
  const TypeDesc* unwrap(Slot& s) {
    // A loop, so that an optional of an optional is engaged at every level. The slot is updated
    // too, so callers write to the innermost value.
    while (s.desc->kind == TypeDesc::Kind::optional) {
      void* inner = s.desc->engage(s.dest);
      s.desc = &s.desc->element();
      s.dest = inner;
    }
    return s.desc;
  }

  bool begin(bool object, error_code& ec) {
    if (skipping()) {
      // Nested containers inside a skipped value are merely counted, not pushed.
      ++stack_.back().depth;
      return true;
    }
    Slot s;
    if (!slot(s, ec)) return false;
    if (s.skip) {
      // The value of an unknown key is a container: one skip frame covers it until its matching
      // end.
      stack_.push_back(Frame{FrameType::skip, nullptr, nullptr});
      stack_.back().depth = 1;
      return true;
    }
    const TypeDesc* d = unwrap(s);
    using K = TypeDesc::Kind;
    // A record may be written as an object or as an array; the frame type remembers which, because
    // keys, order and completeness are checked differently.
    if (d->kind == K::record) {
      stack_.push_back(Frame{object ? FrameType::record_object : FrameType::record_array, d, s.dest});
      return true;
    }
    if (object && d->kind == K::map) {
      // The container may hold default contents of its record; they are dropped so that just the
      // entries from the text remain.
      d->clear(s.dest);
      stack_.push_back(Frame{FrameType::map, d, s.dest});
      return true;
    }
    if (!object && d->kind == K::list) {
      d->clear(s.dest);
      stack_.push_back(Frame{FrameType::list, d, s.dest});
      return true;
    }
    return invalid_type(object ? "map" : "sequence", *d, ec);
  }

  bool end(error_code& ec) {
    Frame& f = stack_.back();
    switch (f.type) {
      case FrameType::skip:
        // For an unknown key with the value {"a":[1]} the depth goes 1, 2, 1, 0; at 0 the frame is
        // popped and the enclosing record takes the next key.
        if (--f.depth == 0) stack_.pop_back();
        return true;
      case FrameType::record_object:
        for (std::size_t i = 0; i < f.desc->field_count; ++i) {
          // Fields are checked in declared order, so the first missing one in that order is the
          // one reported.
          if (f.seen & (std::uint64_t{1} << i)) continue;
          // A missing optional is simply absent.
          const FieldDesc& fd = f.desc->fields[i];
          if (fd.type().kind == TypeDesc::Kind::optional) continue;
          return fail(Error::Kind::missing_field, fmt::format("missing field `{}`", fd.name), ec);
        }
        break;
      case FrameType::record_array:
        if (f.index < f.desc->field_count)
          return fail(Error::Kind::invalid_length,
                      fmt::format("invalid length {}, expected {} with {} elements", f.index, f.desc->expecting,
                                  f.desc->field_count),
                      ec);
        break;
      case FrameType::list:
      case FrameType::map:
        break;
    }
    // Runs after the completeness checks, so the hook can rely on the required fields having been
    // read.
    if (f.desc->finish) {
      std::string err = f.desc->finish(f.dest);
      if (!err.empty()) return fail(Error::Kind::custom, std::move(err), ec);
    }
    stack_.pop_back();
    return true;
  }

  // Finds the destination for the value that follows and leaves it in the frame's pending members,
  // where slot picks it up. An unknown key sets pending_skip instead, unless the record refuses
  // such keys.
  bool key(error_code& ec) {
    Frame& f = stack_.back();
    // The previous key may have been unknown; without this reset the next known value would be
    // skipped as well.
    f.pending_skip = false;
    if (f.type == FrameType::map) {
      // Must come before insert, which creates the entry and would make every key look repeated.
      if (repeats_ == RepeatedKeys::refused && f.desc->contains(f.dest, key_))
        return fail(Error::Kind::duplicate_field, fmt::format("duplicate key `{}`", key_), ec);
      f.pending_desc = &f.desc->element();
      f.pending_dest = f.desc->insert(f.dest, std::move(key_));
      return true;
    }
    for (std::size_t i = 0; i < f.desc->field_count; ++i) {
      const FieldDesc& fd = f.desc->fields[i];
      // The empty-alias test matters for a JSON key that is itself empty: it would otherwise match
      // each field that has no alias.
      if (fd.name != key_ && (fd.alias.empty() || fd.alias != key_)) continue;
      std::uint64_t bit = std::uint64_t{1} << i;
      // Name and alias share one bit, so giving both counts as a repeat, and the message shows the
      // main name whichever key was used.
      if (f.seen & bit) return fail(Error::Kind::duplicate_field, fmt::format("duplicate field `{}`", fd.name), ec);
      f.seen |= bit;
      f.pending_desc = &fd.type();
      f.pending_dest = fd.access(f.dest, fd.ctx);
      return true;
    }
    if (f.desc->deny_unknown) {
      std::string expected;
      for (std::size_t i = 0; i < f.desc->field_count; ++i) {
        // Joins the names as `a`, `b` or `c`.
        if (i) expected += i + 1 == f.desc->field_count ? " or " : ", ";
        expected += fmt::format("`{}`", f.desc->fields[i].name);
      }
      return fail(Error::Kind::unknown_field, fmt::format("unknown field `{}`, expected {}", key_, expected), ec);
    }
    f.pending_skip = true;
    return true;
  }

  bool scalar_string(error_code& ec) {
    Slot s;
    if (!slot(s, ec)) return false;
    if (s.skip) return true;
    const TypeDesc* d = unwrap(s);
    if (d->kind != TypeDesc::Kind::string) {
      std::string shown;
      // The 9 extra bytes are the word string, a space and the two quotation marks.
      shown.reserve(text_.size() + 9);
      shown += "string \"";
      shown += text_;
      shown += '"';
      return invalid_type(shown, *d, ec);
    }
    static_cast<std::string*>(s.dest)->assign(std::move(text_));
    return true;
  }

  // Stores a whole number in any numeric field. When negative is set the value is in i, otherwise
  // in u, so the full range of both 64-bit types is covered. A number that does not fit an integer
  // field is an invalid value; a field that is not numeric makes it an invalid type.
  bool integer(bool negative, std::uint64_t u, std::int64_t i, error_code& ec) {
    Slot s;
    if (!slot(s, ec)) return false;
    if (s.skip) return true;
    const TypeDesc* d = unwrap(s);
    std::string shown = negative ? fmt::format("integer `{}`", i) : fmt::format("integer `{}`", u);
    using K = TypeDesc::Kind;
    switch (d->kind) {
      case K::u64:
        if (negative) return invalid_value(shown, *d, ec);
        *static_cast<std::uint64_t*>(s.dest) = u;
        return true;
      case K::u32:
        // 4294967295 is the largest value accepted; 4294967296 and -1 are refused, not wrapped.
        if (negative || u > std::numeric_limits<std::uint32_t>::max()) return invalid_value(shown, *d, ec);
        *static_cast<std::uint32_t*>(s.dest) = static_cast<std::uint32_t>(u);
        return true;
      case K::i64:
        if (!negative && u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return invalid_value(shown, *d, ec);
        *static_cast<std::int64_t*>(s.dest) = negative ? i : static_cast<std::int64_t>(u);
        return true;
      // Converted straight from the integer, so there is one rounding, to the nearest float.
      case K::f32:
        *static_cast<float*>(s.dest) = negative ? static_cast<float>(i) : static_cast<float>(u);
        return true;
      case K::f64:
        *static_cast<double*>(s.dest) = negative ? static_cast<double>(i) : static_cast<double>(u);
        return true;
      default:
        return invalid_type(shown, *d, ec);
    }
  }

  // Takes numbers written with a fraction or an exponent, and -0. Integer fields refuse them even
  // when the value is whole: 5.0 for a u64 gives an invalid type error that shows `5.0`.
  bool floating(const std::string& text, error_code& ec) {
    Slot s;
    if (!slot(s, ec)) return false;
    if (s.skip) return true;
    const TypeDesc* d = unwrap(s);
    using K = TypeDesc::Kind;
    if (d->kind == K::f32) {
      // Straight to the nearest float: no second rounding through a double.
      *static_cast<float*>(s.dest) = parse_number<float>(text);
      return true;
    }
    double v = parse_number<double>(text);
    if (d->kind == K::f64) {
      *static_cast<double*>(s.dest) = v;
      return true;
    }
    return invalid_type("floating point `" + float_text(v) + "`", *d, ec);
  }

  const TypeDesc* root_;
  void* root_dest_;
  RepeatedKeys repeats_;
  std::vector<Frame> stack_;
  std::string key_;
  std::string text_;
  std::string number_;
  // Set by each callback before it calls anything that can fail.
  std::size_t advance_ = 0;
};

void position(std::string_view text, std::size_t consumed, std::size_t& line, std::size_t& column) {
  line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  column = consumed - line_start;
}

// Gives fixed wording to the common parser errors; the rest keep the library's own message.
std::string syntax_text(const error_code& ec) {
  namespace e = boost::json;
  if (ec == e::error::incomplete) return "EOF while parsing a value";
  if (ec == e::error::extra_data) return "trailing characters";
  if (ec == e::error::too_deep) return "recursion limit exceeded";
  if (ec == e::error::exponent_overflow) return "number out of range";
  return ec.message();
}

}  // namespace

// Fills dest while parsing, so after a throw it may be partly written. parse reads into a local
// object for that reason and returns it only on success.
void read_into(std::string_view text, const TypeDesc& desc, void* dest, RepeatedKeys repeats) {
  boost::json::parse_options opt;
  opt.max_depth = 128;
  boost::json::basic_parser<Handler> parser(opt, desc, dest, repeats);
  error_code ec;
  // false tells the parser that no more input follows, so a text that is cut short is reported as
  // incomplete.
  std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
  std::size_t line, column;
  if (ec) {
    auto& h = parser.handler();
    // A failure from the handler comes first, because ec then holds just the stop code set by
    // fail.
    if (h.failure) {
      position(text, std::min(text.size(), n + h.failure->advance), line, column);
      throw Error(h.failure->kind, std::move(h.failure->message), line, column);
    }
    bool eof = ec == boost::json::error::incomplete;
    // A cut text is reported at its end. Other syntax errors count the byte at which the parser
    // stopped, unless it stopped at the end of the text.
    position(text, eof ? text.size() : n + (n < text.size() ? 1 : 0), line, column);
    throw Error(eof ? Error::Kind::eof : Error::Kind::syntax, syntax_text(ec), line, column);
  }
  // write_some stops after one complete value without an error, so anything left over has to be
  // detected here.
  if (n < text.size()) {
    position(text, n + 1, line, column);
    throw Error(Error::Kind::syntax, "trailing characters", line, column);
  }
}

namespace {

// Collects the outermost object's members, and notes in each a name given
// twice in any object inside it; everything else only passes through.
struct MemberCollector {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::vector<Member> members;
  std::string key;
  // The names met so far in each open container (none in arrays).
  std::vector<std::vector<std::string>> open;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  // Arrays push an entry as well, so the size of open is the nesting depth.
  bool on_object_begin(error_code&) { open.emplace_back(); return true; }
  bool on_object_end(std::size_t, error_code&) { open.pop_back(); return true; }
  bool on_array_begin(error_code&) { open.emplace_back(); return true; }
  bool on_array_end(std::size_t, error_code&) { open.pop_back(); return true; }
  bool on_key_part(std::string_view s, std::size_t, error_code&) {
    key.append(s);
    return true;
  }
  bool on_key(std::string_view s, std::size_t, error_code&) {
    key.append(s);
    // Depth 1 with a key means the outermost object. A name repeated at this level is not flagged
    // but simply gives a second member.
    if (open.size() == 1) {
      members.push_back({std::move(key), false});
    } else if (!members.empty()) {
      auto& names = open.back();
      // The value being read belongs to the last member, so that one takes the flag. Names are
      // compared within one object: {"a":{"x":1,"x":2}} flags a, while {"a":[{"x":1},{"x":2}]}
      // does not.
      if (std::find(names.begin(), names.end(), key) != names.end()) members.back().repeats_inside = true;
      else names.push_back(std::move(key));
    }
    key.clear();
    return true;
  }
  bool on_string_part(std::string_view, std::size_t, error_code&) { return true; }
  bool on_string(std::string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(std::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, std::string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, std::string_view, error_code&) { return true; }
  bool on_double(double, std::string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(std::string_view, error_code&) { return true; }
  bool on_comment(std::string_view, error_code&) { return true; }
};

}  // namespace
}  // namespace detail

std::vector<Member> object_members(std::string_view text) {
  boost::json::parse_options opt;
  opt.max_depth = 128;
  boost::json::basic_parser<detail::MemberCollector> parser(opt);
  boost::json::error_code ec;
  // ec is deliberately not examined: the members gathered up to the stop are the result. A member
  // is added as soon as its key is complete, so {"a": already yields a. A text whose outermost
  // value is not an object yields none.
  parser.write_some(false, text.data(), text.size(), ec);
  return std::move(parser.handler().members);
}

}  // namespace fontdock::json
