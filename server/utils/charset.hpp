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

// How a text file is encoded, as editors write it: UTF-8 or UTF-16, with or
// without a byte-order mark.
struct TextForm {
  enum class Encoding { utf8, utf16le, utf16be };
  Encoding encoding = Encoding::utf8;
  bool bom = false;
  bool operator==(const TextForm&) const = default;
};

// A byte-order mark decides. Without one, a text with zero bytes is UTF-16,
// in the byte order where they fall on the high bytes: UTF-8 text holds no
// zero bytes, and the files read so (JSON, origins) are mostly ASCII.
TextForm text_form(std::string_view bytes);
// The form's byte-order mark, empty when it has none.
std::string_view byte_order_mark(const TextForm& form);
// Bytes of one code unit: 1 or 2.
std::size_t code_unit_size(const TextForm& form);
// The text (after the byte-order mark) as UTF-8, or nothing when it is not
// well-formed in its encoding: nothing is replaced.
std::optional<std::string> decode_text(const TextForm& form, std::string_view body);
// Valid UTF-8 in the form's encoding, without a byte-order mark.
std::string encode_text(const TextForm& form, std::string_view utf8);

}  // namespace fontdock::utils
