/*
 * Builds SVG text from a tree of nodes. Floats become attribute text through append_svg_number
 * when a value is constructed, so by the time the tree is written it holds strings. Writing is a
 * depth-first walk: to_svg_text starts write_text on the root, and children continue through the
 * virtual write. A parent owns its children, which is why copying a tree clones it node by node.
 */
#include "font-parser/opentype/svg_writer.hpp"

#include <charconv>
#include <cmath>
#include <functional>

namespace fontdock::opentype {

// Takes the shortest digits and the exponent apart, then places the point by hand. 1250 gives
// digits 125 and exponent 3, so point is 4 and one zero is appended; 0.05 gives digit 5 and point
// -1, so one zero goes between "0." and the 5.
void append_svg_number(std::string& out, float value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest digits from the scientific form, then written out positionally
  // (fixed formatting would print the exact binary value of large floats).
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  // The sign goes out before the zero test below, which is how negative zero keeps its minus.
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // from_chars does not accept a leading plus, so that sign is stepped over; a minus is left for
  // it to parse.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (digits == "0") {
    out.push_back('0');
    return;
  }
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
}

std::string svg_number(float value) {
  std::string s;
  append_svg_number(s, value);
  return s;
}

Element::Element(const Element& other) : Node(), name_(other.name_), attributes_(other.attributes_) {
  children_.reserve(other.children_.size());
  for (const auto& c : other.children_) children_.push_back(c->clone());
}

// The copy is finished before the old children are released, so assigning an element from one of
// its own descendants works. The temporary selects the defaulted move assignment, so this does not
// recurse.
Element& Element::operator=(const Element& other) {
  if (this != &other) *this = Element(other);
  return *this;
}

// Replaces the value when the name is present, so a name occurs once per element.
Element& Element::set_attribute(std::string_view name, Value value) {
  auto it = attributes_.find(name);
  if (it != attributes_.end())
    it->second = std::move(value);
  else
    attributes_.emplace(std::string(name), std::move(value));
  return *this;
}

// The child must not be null: writing, cloning, hashing and debug all dereference it unchecked.
Element& Element::add_child(std::unique_ptr<Node> child) {
  children_.push_back(std::move(child));
  return *this;
}

namespace {

// Expects raw text: a value that already holds "&amp;" comes out as "&amp;amp;".
void append_escaped(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
}

}  // namespace

void Element::write_text(std::string& out, bool root) const {
  out.push_back('<');
  out += name_;
  for (const auto& [name, value] : attributes_) {
    out.push_back(' ');
    out += name;
    out += "=\"";
    append_escaped(out, value.text);
    out.push_back('"');
  }
  if (children_.empty()) {
    out += "/>";
    return;
  }
  out.push_back('>');
  for (const auto& c : children_) {
    if (root || !c->is_inline()) out.push_back('\n');
    c->write(out);
  }
  // The break before the closing tag follows the last child's inline flag; back() is valid because
  // the childless case returned above.
  if (root || !children_.back()->is_inline()) out.push_back('\n');
  out += "</";
  out += name_;
  out.push_back('>');
}

std::unique_ptr<Node> Element::clone() const { return std::make_unique<Element>(*this); }

// Attributes are visited in name order, so the order in which they were set does not affect the
// hash, while the order of children does.
std::size_t Element::hash() const {
  std::hash<std::string_view> h;
  std::size_t seed = h(name_);
  auto mix = [&seed](std::size_t v) { seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  for (const auto& [name, value] : attributes_) {
    mix(h(name));
    mix(h(value.text));
  }
  for (const auto& c : children_) mix(c->hash());
  return seed;
}

std::string Element::debug() const {
  std::string out = "Element { name: \"" + name_ + "\", attributes: {";
  bool first = true;
  for (const auto& [name, value] : attributes_) {
    out += first ? "" : ", ";
    first = false;
    out += "\"" + name + "\": Value(\"" + value.text + "\")";
  }
  out += "}, children: [";
  for (std::size_t i = 0; i < children_.size(); ++i) out += (i ? ", " : "") + children_[i]->debug();
  out += "] }";
  return out;
}

std::string to_svg_text(const Element& root) {
  std::string out;
  root.write_text(out, true);
  return out;
}

}  // namespace fontdock::opentype
