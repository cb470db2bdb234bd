#pragma once
// Compact JSON output shared by the stored records and the route answers.
#include <cstdint>
#include <string>
#include <string_view>

namespace fontdock::utils {

// Strings: json::append_json_string (json_reader.hpp).

// Shortest decimal that reads back to the same float, whole values with ".0";
// not finite: null.
void append_json_f32(std::string& out, float value);

void append_json_u64(std::string& out, std::uint64_t value);
void append_json_i64(std::string& out, std::int64_t value);
inline void append_json_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace fontdock::utils
