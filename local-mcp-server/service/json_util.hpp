#pragma once
// Compact JSON writing as the page and agents expect it: object keys in ascending
// byte order, numbers in their shortest round-trip form.
#include <boost/json.hpp>
#include <string>
#include <string_view>

namespace mcpbridge {

namespace json = boost::json;

// Appends s as a JSON string literal; invalid UTF-8 becomes U+FFFD.
void appendJsonString(std::string& out, std::string_view s);
std::string jsonString(std::string_view s);

// Writes v compactly; keys of every object in ascending byte order.
void appendJson(std::string& out, const json::value& v);
std::string toJson(const json::value& v);

// Free-form values decoded from outside carry their numbers as doubles, so big
// integers and 1e2-style literals come out the way every other peer reads them.
void numbersToDouble(json::value& v);

// Parses text; on failure returns false and sets err to a short reason.
bool parseJson(std::string_view text, json::value& out, std::string& err);

}  // namespace mcpbridge
