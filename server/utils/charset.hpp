#pragma once
// Text of an HTTP body by the charset its Content-Type names, with the labels
// and decoders browsers use; a byte-order mark at the start wins over the label.
#include <optional>
#include <string>
#include <string_view>

namespace fontdock::utils {

// The canonical encoding name for a label ("utf-8", "gbk", "utf-16le", ...),
// or nullopt when the label names none.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The "charset" parameter of a Content-Type value, if it has one.
std::optional<std::string> charset_of_content_type(std::string_view content_type);

// Decodes the body to UTF-8: the byte-order mark (UTF-8, UTF-16LE, UTF-16BE)
// first and dropped, else the content type's charset, else UTF-8. Sequences
// that cannot be decoded become U+FFFD.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace fontdock::utils
