#pragma once
// Strict reader of the service's stored records, on boost::json::basic_parser.
//
// A record type declares its fields once, in declared order:
//
//   template <> struct fontdock::json::Record<CustomPath> {
//     static constexpr std::string_view name = "CustomPath";
//     static constexpr auto fields = std::make_tuple(json::field("path", &CustomPath::path),
//                                                    json::field("tag", &CustomPath::tag));
//   };
//   CustomPath p = json::parse<CustomPath>(text);   // throws json::Error
//
// A record is read from a JSON object (keys in any order; unknown keys skipped
// with their well-formed values; a repeated key, a missing key or null is an
// error) or from an array of exactly its field values in declared order.
// Values: std::string (JSON string only), bool, std::uint64_t / std::uint32_t /
// std::int64_t (whole numbers in range), float / double (any number, nearest),
// std::vector<T>, std::optional<T> (null or a missing key give nullopt), maps
// with keys made from strings (a repeated key replaces the earlier value, or is
// refused), nested records and SystemTime. Whitespace may
// surround the value; anything after it is an error. Nesting is limited to 128
// levels. Error texts read like "missing field `tag` at line 1 column 27".
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace fontdock::json {

class Error : public std::runtime_error {
 public:
  enum class Kind {
    syntax,          // malformed JSON
    eof,             // unexpected end of input
    invalid_type,    // "invalid type: string \"x\", expected u64"
    invalid_value,   // "invalid value: integer `-1`, expected u64"
    invalid_length,  // "invalid length 13, expected struct FontDetails with 14 elements"
    missing_field,   // "missing field `x`"
    duplicate_field, // "duplicate field `x`"
    unknown_field,   // only where a record refuses unknown keys (SystemTime)
    custom,          // record-specific, e.g. "overflow deserializing SystemTime"
  };
  Error(Kind kind, std::string message, std::size_t line, std::size_t column);
  Kind kind() const { return kind_; }
  // The message without the position.
  const std::string& message() const { return message_; }
  std::size_t line() const { return line_; }
  std::size_t column() const { return column_; }

 private:
  Kind kind_;
  std::string message_;
  std::size_t line_;
  std::size_t column_;
};

// A point in time as whole seconds and nanoseconds since 1970-01-01 UTC. Read
// from {"secs_since_epoch": s, "nanos_since_epoch": n} (either order, both
// required, no other key) or [s, n]; nanoseconds of a second or more carry
// into the seconds.
struct SystemTime {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const SystemTime&, const SystemTime&) = default;
};

// ---- type descriptions (one per C++ type, built on first use) ----

struct TypeDesc;

struct FieldDesc {
  std::string_view name;
  const TypeDesc& (*type)();
  void* (*access)(void* record, const void* ctx);
  const void* ctx;
  std::string_view alias{};  // a second key for the same field; empty when none
};

struct TypeDesc {
  enum class Kind { string, boolean, u64, u32, i64, f32, f64, record, list, optional, map };
  TypeDesc(Kind k, std::string e) : kind(k), expecting(std::move(e)) {}
  Kind kind;
  std::string expecting;  // "a string", "u64", "struct FontDetails", ...
  // record
  const FieldDesc* fields = nullptr;
  std::size_t field_count = 0;
  std::string_view record_name;
  bool deny_unknown = false;
  // Called when a record is complete; returns an error text or "".
  std::string (*finish)(void* record) = nullptr;
  // list, optional, map
  const TypeDesc& (*element)() = nullptr;
  void (*clear)(void* container) = nullptr;
  void* (*append)(void* list) = nullptr;                  // adds a default element
  void* (*engage)(void* optional) = nullptr;              // emplaces a default value
  void* (*insert)(void* map, std::string&& key) = nullptr;  // value slot for key (reset)
  bool (*contains)(const void* map, const std::string& key) = nullptr;
};

// Specialised by each record type (see above).
template <class T>
struct Record;

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*member;
  std::string_view alias{};
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member) {
  return Field<C, M>{name, member};
}

// A field that is also read under a second key; giving both keys is a
// repeated field.
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, std::string_view alias, M C::*member) {
  return Field<C, M>{name, member, alias};
}

template <class T>
const TypeDesc& type_of();

namespace detail {

const TypeDesc& string_desc();
const TypeDesc& bool_desc();
const TypeDesc& u64_desc();
const TypeDesc& u32_desc();
const TypeDesc& i64_desc();
const TypeDesc& f32_desc();
const TypeDesc& f64_desc();
const TypeDesc& system_time_desc();

}  // namespace detail

// What a map does with a key that it holds already.
enum class RepeatedKeys { last_wins, refused };

namespace detail {

// Reads text into the object at dest described by desc; throws Error.
void read_into(std::string_view text, const TypeDesc& desc, void* dest, RepeatedKeys repeats);

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T, class = void>
struct is_map : std::false_type {};
template <class T>
struct is_map<T, std::void_t<typename T::key_type, typename T::mapped_type>> : std::true_type {};
template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(Record<T>::fields)>> : std::true_type {};

template <class C, class M>
void* field_access(void* record, const void* ctx) {
  return &(static_cast<C*>(record)->*(static_cast<const Field<C, M>*>(ctx)->member));
}

template <class C, class M>
FieldDesc make_field(const Field<C, M>& f) {
  return FieldDesc{f.name, &type_of<M>, &field_access<C, M>, &f, f.alias};
}

template <class T>
const TypeDesc& record_desc() {
  static const auto fields = std::apply(
      [](const auto&... f) { return std::array<FieldDesc, sizeof...(f)>{make_field(f)...}; }, Record<T>::fields);
  static_assert(std::tuple_size_v<std::decay_t<decltype(Record<T>::fields)>> <= 64, "at most 64 fields");
  static const TypeDesc desc = [] {
    TypeDesc d{TypeDesc::Kind::record, "struct " + std::string(Record<T>::name)};
    d.fields = fields.data();
    d.field_count = fields.size();
    d.record_name = Record<T>::name;
    return d;
  }();
  return desc;
}

template <class V>
const TypeDesc& list_desc() {
  using E = typename V::value_type;
  static const TypeDesc desc = [] {
    TypeDesc d{TypeDesc::Kind::list, "a sequence"};
    d.element = &type_of<E>;
    d.clear = [](void* c) { static_cast<V*>(c)->clear(); };
    d.append = [](void* c) -> void* { return &static_cast<V*>(c)->emplace_back(); };
    return d;
  }();
  return desc;
}

template <class O>
const TypeDesc& optional_desc() {
  using E = typename O::value_type;
  static const TypeDesc desc = [] {
    TypeDesc d{TypeDesc::Kind::optional, type_of<E>().expecting};
    d.element = &type_of<E>;
    d.clear = [](void* c) { static_cast<O*>(c)->reset(); };
    d.engage = [](void* c) -> void* { return &static_cast<O*>(c)->emplace(); };
    return d;
  }();
  return desc;
}

template <class M>
const TypeDesc& map_desc() {
  using V = typename M::mapped_type;
  using K = typename M::key_type;
  static const TypeDesc desc = [] {
    TypeDesc d{TypeDesc::Kind::map, "a map"};
    d.element = &type_of<V>;
    d.clear = [](void* c) { static_cast<M*>(c)->clear(); };
    d.insert = [](void* c, std::string&& key) -> void* {
      auto& slot = (*static_cast<M*>(c))[K(std::move(key))];
      slot = V{};  // a repeated key starts afresh
      return &slot;
    };
    d.contains = [](const void* c, const std::string& key) {
      const auto& map = *static_cast<const M*>(c);
      return map.find(K(key)) != map.end();
    };
    return d;
  }();
  return desc;
}

}  // namespace detail

template <class T>
const TypeDesc& type_of() {
  if constexpr (std::is_same_v<T, std::string>) return detail::string_desc();
  else if constexpr (std::is_same_v<T, bool>) return detail::bool_desc();
  else if constexpr (std::is_same_v<T, std::uint64_t>) return detail::u64_desc();
  else if constexpr (std::is_same_v<T, std::uint32_t>) return detail::u32_desc();
  else if constexpr (std::is_same_v<T, std::int64_t>) return detail::i64_desc();
  else if constexpr (std::is_same_v<T, float>) return detail::f32_desc();
  else if constexpr (std::is_same_v<T, double>) return detail::f64_desc();
  else if constexpr (std::is_same_v<T, SystemTime>) return detail::system_time_desc();
  else if constexpr (detail::is_record<T>::value) return detail::record_desc<T>();
  else if constexpr (detail::is_vector<T>::value) return detail::list_desc<T>();
  else if constexpr (detail::is_optional<T>::value) return detail::optional_desc<T>();
  else if constexpr (detail::is_map<T>::value) return detail::map_desc<T>();
  else static_assert(sizeof(T) == 0, "no JSON reader for this type");
}

// Appends a JSON string: quotation mark, backslash and control characters
// escaped (\b \t \n \f \r, others as \u00xx), everything else as is.
void append_json_string(std::string& out, std::string_view text);

// Reads a whole JSON text as a T; throws Error. Nothing partial is returned.
template <class T>
T parse(std::string_view text, RepeatedKeys repeats = RepeatedKeys::last_wins) {
  T out{};
  detail::read_into(text, type_of<T>(), &out, repeats);
  return out;
}

// As parse, but the error comes back as its text.
template <class T>
std::optional<T> try_parse(std::string_view text, std::string* error = nullptr,
                           RepeatedKeys repeats = RepeatedKeys::last_wins) {
  try {
    return parse<T>(text, repeats);
  } catch (const Error& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

// The members of a JSON object, in order and repeats included, each with
// whether an object inside its value gives a name twice; of a text that is
// cut or malformed, those before the fault.
struct Member {
  std::string key;
  bool repeats_inside = false;
};
std::vector<Member> object_members(std::string_view text);

}  // namespace fontdock::json
