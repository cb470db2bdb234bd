#pragma once
// Compact JSON writing as the page and agents expect it: object keys in ascending
// byte order, numbers in their shortest round-trip form.
#include <boost/json.hpp>
#include <functional>
#include <string>
#include <string_view>

namespace mcpbridge {

namespace json = boost::json;

// Appends s as a JSON string literal; invalid UTF-8 becomes U+FFFD, except the
// three-byte form of a lone surrogate (see parseJsonText), which is written as its escape.
void appendJsonString(std::string& out, std::string_view s);
// True when s holds the three-byte form of a lone surrogate.
bool hasLoneSurrogate(std::string_view s);
// s with each such form replaced by its "\uXXXX" escape, all other bytes as they are.
std::string escapeLoneSurrogates(std::string_view s);
std::string jsonString(std::string_view s);

// Writes v compactly; keys of every object in ascending byte order.
void appendJson(std::string& out, const json::value& v);
std::string toJson(const json::value& v);

// Free-form values decoded from outside carry their numbers as doubles, so big
// integers and 1e2-style literals come out the way every other peer reads them.
void numbersToDouble(json::value& v);

// Parses text as JavaScript's JSON.parse reads it: a lone surrogate escape such as
// "\ud83d" (what JSON.stringify writes for a text cut inside an emoji) is kept, held in
// the string as the surrogate's three-byte UTF-8 form, which appendJsonString writes back
// as the same escape. Raw invalid UTF-8 is still refused.
json::value parseJsonText(std::string_view text, boost::system::error_code& ec, json::storage_ptr sp = {},
                          const json::parse_options& opt = {});

// Parses text; on failure returns false and sets err to a short reason.
bool parseJson(std::string_view text, json::value& out, std::string& err);

// Walks the members of the JSON object in text without building it: `member` gets each
// decoded key and the raw text of its value. Values are checked for syntax at any depth
// with a stack of one bit per level, so depth is bounded only by the text's length.
// False when text is no valid JSON object or when `member` returns false.
bool forEachMember(std::string_view text,
                   const std::function<bool(const json::string& key, std::string_view rawValue)>& member);

}  // namespace mcpbridge
