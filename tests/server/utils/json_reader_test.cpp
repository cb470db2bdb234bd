/*
 * Checks a typed JSON reader by giving it literal documents and comparing either the filled C++
 * value or the exact error text. Two sample structs are described to the reader through Record
 * specializations, which pair JSON keys with member pointers; the parse calls below rely on them
 * for both the object and the array form. Accepted input is compared field by field, refused input
 * by error kind, message, line and column. A last test covers the opposite direction, writing a
 * string as a JSON literal.
 */
#include "server/utils/json_reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace json = fontdock::json;

namespace {

struct Face {
  std::string path;
  float weight = 0;
  bool italic = false;
  std::uint64_t size = 0;
  std::vector<std::string> names;
  json::SystemTime created;
};

struct Shelf {
  std::string label;
  std::vector<Face> faces;
  std::optional<std::string> note;
};

}  // namespace

// The reader knows Face only through this specialization, so a new member stays unread until it is
// listed here.
template <>
struct fontdock::json::Record<Face> {
  static constexpr std::string_view name = "Face";
  // Order matters: the array form has no keys and fills the members by position in this tuple.
  // Moving an entry changes what a document such as ["/p", 1.5e2, false, 0, [], [7, 8]] means,
  // while the object form stays the same.
  static constexpr auto fields =
      std::make_tuple(json::field("path", &Face::path), json::field("weight", &Face::weight),
                      json::field("italic", &Face::italic), json::field("size", &Face::size),
                      json::field("names", &Face::names), json::field("created", &Face::created));
};

template <>
struct fontdock::json::Record<Shelf> {
  static constexpr std::string_view name = "Shelf";
  // The label and faces are required, while note is a std::optional and may be null or absent.
  static constexpr auto fields = std::make_tuple(json::field("label", &Shelf::label),
                                                 json::field("faces", &Shelf::faces), json::field("note", &Shelf::note));
};

namespace {
const char* kFace =
    R"({"path":"/a\u00e9\ud83d\ude00","weight":400,"italic":true,"size":12,"names":["x","y"],)"
    R"("created":{"secs_since_epoch":10,"nanos_since_epoch":5}})";
}

TEST(JsonReader, ReadsObjectAndArrayForms) {
  Face f = json::parse<Face>(kFace);
  EXPECT_EQ(f.path, "/a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(f.weight, 400.0f);
  EXPECT_TRUE(f.italic);
  EXPECT_EQ(f.size, 12u);
  EXPECT_EQ(f.names, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(f.created, (json::SystemTime{10, 5}));

  // The same record as an array, with blanks around it and a nested time that is an array too.
  Face g = json::parse<Face>(R"( ["/p", 1.5e2, false, 0, [], [7, 8]] )");
  EXPECT_EQ(g.path, "/p");
  EXPECT_EQ(g.weight, 150.0f);
  EXPECT_EQ(g.created, (json::SystemTime{7, 8}));

  // Unknown keys are skipped with whatever well-formed value they hold; nested records and lists.
  Shelf s = json::parse<Shelf>(std::string(R"({"x":{"a":[1,{"b":null}]},"label":"L","faces":[)") + kFace +
                               R"(,["/q",0.1,false,1,["z"],[1,2]]],"note":null,"weight":"ignored"})");
  EXPECT_EQ(s.label, "L");
  // One face came in object form and the other in array form within the same list, so the form is
  // chosen per value.
  ASSERT_EQ(s.faces.size(), 2u);
  EXPECT_EQ(s.faces[1].weight, 0.1f);
  EXPECT_EQ(s.note, std::nullopt);
  EXPECT_EQ(json::parse<Shelf>(R"({"label":"L","faces":[]})").note, std::nullopt);
  EXPECT_EQ(json::parse<Shelf>(R"({"label":"L","faces":[],"note":"n"})").note, "n");

  auto m = json::parse<std::map<std::string, std::vector<std::uint32_t>>>(R"({"/b":[1],"/a":[2,3]})");
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["/a"], (std::vector<std::uint32_t>{2, 3}));
}

// Each input breaks one rule, and the whole message is compared, so a change in wording or in
// position counting shows up here.
TEST(JsonReader, RefusesWithPositionedErrors) {
  struct Case {
    std::string input;
    json::Error::Kind kind;
    std::string what;
  };
  using K = json::Error::Kind;
  // Columns count from 1 and point at the last character read. The duplicate key is refused at
  // column 19, the closing quote of the second "path", before its value is read; a missing field
  // is known only at the closing brace, column 58. For u64, -1 is a wrong value but -0 and
  // 18446744073709551616 (2^64) count as floating point and so as a wrong type. In the time cases
  // 1000000000 nanoseconds carry one second into a full u64, and 9223372036854775808 is 2^63, one
  // past the signed 64-bit maximum.
  const Case cases[] = {
      {R"({"path":"/p","weight":1,"italic":true,"size":1,"names":[]})", K::missing_field,
       "missing field `created` at line 1 column 58"},
      {R"({"path":"/p","path":"/q"})", K::duplicate_field, "duplicate field `path` at line 1 column 19"},
      {R"({"path":null})", K::invalid_type, "invalid type: null, expected a string at line 1 column 12"},
      {R"({"weight":"400"})", K::invalid_type, "invalid type: string \"400\", expected f32 at line 1 column 15"},
      {R"({"italic":1})", K::invalid_type, "invalid type: integer `1`, expected a boolean at line 1 column 11"},
      {R"({"size":-1})", K::invalid_value, "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {R"({"size":1.5})", K::invalid_type, "invalid type: floating point `1.5`, expected u64 at line 1 column 11"},
      {R"({"size":1e3})", K::invalid_type, "invalid type: floating point `1000.0`, expected u64 at line 1 column 11"},
      {R"({"size":-0})", K::invalid_type, "invalid type: floating point `-0.0`, expected u64 at line 1 column 10"},
      {R"({"size":18446744073709551616})", K::invalid_type,
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 28"},
      {R"({"size":1.5e-7})", K::invalid_type,
       "invalid type: floating point `0.00000015`, expected u64 at line 1 column 14"},
      {R"({"names":"x"})", K::invalid_type, "invalid type: string \"x\", expected a sequence at line 1 column 12"},
      {R"(["/p",1,true,1,[]])", K::invalid_length,
       "invalid length 5, expected struct Face with 6 elements at line 1 column 18"},
      {R"(["/p",1,true,1,[],[1,2],3])", K::syntax, "trailing characters at line 1 column 25"},
      {"\"x\"", K::invalid_type, "invalid type: string \"x\", expected struct Face at line 1 column 3"},
      {"{\n  \"path\": 5", K::invalid_type, "invalid type: integer `5`, expected a string at line 2 column 11"},
      {R"({"path":"/p")", K::eof, "EOF while parsing a value at line 1 column 12"},
      {"", K::eof, "EOF while parsing a value at line 1 column 0"},
      {R"({"created":{"secs_since_epoch":1}})", K::missing_field,
       "missing field `nanos_since_epoch` at line 1 column 33"},
      {R"({"created":{"secs_since_epoch":1,"nanos_since_epoch":0,"x":1}})", K::unknown_field,
       "unknown field `x`, expected `secs_since_epoch` or `nanos_since_epoch` at line 1 column 58"},
      {R"({"created":[18446744073709551615, 1000000000]})", K::custom,
       "overflow deserializing SystemTime epoch offset at line 1 column 45"},
      {R"({"created":[9223372036854775808, 0]})", K::custom, "overflow deserializing SystemTime at line 1 column 35"},
      {R"({"created":[1, 4294967296]})", K::invalid_value,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 25"},
  };
  for (const auto& c : cases) {
    try {
      json::parse<Face>(c.input);
      // Reached only if parse returns; without it, wrongly accepted input would pass the test
      // unnoticed.
      ADD_FAILURE() << "accepted: " << c.input;
    } catch (const json::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.input;
      EXPECT_EQ(std::string(e.what()), c.what) << c.input;
    }
  }
}

TEST(JsonReader, NothingMayFollowTheValue) {
  std::string err;
  // Spaces, tabs and line ends after the value are no content, so this input is accepted.
  EXPECT_TRUE(json::try_parse<std::vector<std::string>>(" [\"a\"]\r\n\t ", &err)) << err;
  EXPECT_FALSE(json::try_parse<std::vector<std::string>>("[] x", &err));
  // The column is that of the first stray character: in "[] x" the x is the fourth.
  EXPECT_EQ(err, "trailing characters at line 1 column 4");
  EXPECT_FALSE(json::try_parse<std::vector<std::string>>("[] []", &err));
}

TEST(JsonReader, TimeCarryAndNesting) {
  auto t = json::parse<json::SystemTime>(R"({"nanos_since_epoch":1500000000,"secs_since_epoch":10})");
  // 1500000000 nanoseconds are one second and 500000000 left over, so 10 seconds become 11. The
  // keys come in reverse order, so the carry cannot depend on seconds being read first.
  EXPECT_EQ(t, (json::SystemTime{11, 500000000}));
  // Unknown values may nest, but not beyond the depth limit.
  std::string deep_ok = R"({"path":"p","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  std::string too_deep = R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  std::string err;
  EXPECT_FALSE(json::try_parse<Face>(deep_ok, &err));
  // Column 217 is the final brace: 16 characters before the brackets, 200 brackets, then the
  // brace. The reader therefore got through all 100 levels and complained only about the absent
  // field.
  EXPECT_EQ(err, "missing field `weight` at line 1 column 217");
  EXPECT_FALSE(json::try_parse<Face>(too_deep, &err));
  EXPECT_NE(err.find("recursion limit exceeded"), std::string::npos) << err;
}

// Each number is placed in the weight position of an otherwise valid array, so only the float
// conversion varies.
TEST(JsonReader, FloatsReadToTheNearestValue) {
  struct Case {
    const char* text;
    float expected;
  };
  // 16777217 is 2^24 + 1, halfway between two floats, and the tie goes to the even one, 16777216.
  // The last entry is the largest finite float.
  const Case cases[] = {{"0.1", 0.1f}, {"400", 400.0f}, {"-2.5E0", -2.5f}, {"16777217", 16777216.0f},
                        {"3.4028234663852886e38", 3.4028234663852886e38f}};
  for (const auto& c : cases) {
    std::string doc = std::string(R"(["",)") + c.text + R"(,false,0,[],[0,0]])";
    EXPECT_EQ(json::parse<Face>(doc).weight, c.expected) << c.text;
  }
  // Beyond the float range: infinite, or zero for tiny magnitudes.
  for (const char* big : {"1e39", "1e400", "-1000000000000000000000000000000000000000.5"}) {
    std::string doc = std::string(R"(["",)") + big + R"(,false,0,[],[0,0]])";
    EXPECT_TRUE(std::isinf(json::parse<Face>(doc).weight)) << big;
  }
  for (const char* tiny : {"1e-50", "0.00000000000000000000000000000000000000000000000000001", "-1e-400"})
    EXPECT_EQ(json::parse<Face>(std::string(R"(["",)") + tiny + R"(,false,0,[],[0,0]])").weight, 0.0f) << tiny;
  // Rounded once, to the nearest float (a double first would round twice here).
  EXPECT_EQ(json::parse<Face>(R"(["",1.00000005960464477550,false,0,[],[0,0]])").weight, 1.00000011920928955078125f);
}

TEST(JsonReader, WritesJsonStrings) {
  std::string out;
  json::append_json_string(out, std::string("a\"\\/\b\t\n\f\r\x01\x1f\x7f\xC3\xA9", 14));
  EXPECT_EQ(out, "\"a\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\"");
}
