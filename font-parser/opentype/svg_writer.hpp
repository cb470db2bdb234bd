#pragma once
// A small SVG document model (elements with attributes and children) and its
// byte-exact text form.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fontdock::opentype {

// Shortest decimal that reads back to the same float, in plain positional
// notation ("100", "12.5", "0.0000001", "-0", "NaN", "inf").
void append_svg_number(std::string& out, float value);
std::string svg_number(float value);

// An attribute value, held as text.
struct Value {
  std::string text;
  Value(std::string_view t) : text(t) {}
  Value(const char* t) : text(t) {}
  Value(std::string&& t) : text(std::move(t)) {}
  Value(float v) : text(svg_number(v)) {}
  bool operator==(const Value&) const = default;
};

class Node;
using Attributes = std::map<std::string, Value, std::less<>>;  // byte order of names
using Children = std::vector<std::unique_ptr<Node>>;

class Node {
 public:
  virtual ~Node() = default;
  virtual void write(std::string& out) const = 0;
  virtual std::string_view name() const = 0;
  virtual Attributes& attributes() = 0;
  virtual const Attributes& attributes() const = 0;
  virtual Children& children() = 0;
  virtual const Children& children() const = 0;
  virtual bool is_inline() const { return false; }
  virtual std::unique_ptr<Node> clone() const = 0;
  virtual std::size_t hash() const = 0;
  virtual std::string debug() const = 0;
};

class Element final : public Node {
 public:
  explicit Element(std::string name) : name_(std::move(name)) {}
  // Copies are deep: every child is cloned.
  Element(const Element& other);
  Element& operator=(const Element& other);
  Element(Element&&) = default;
  Element& operator=(Element&&) = default;

  Element& set_attribute(std::string_view name, Value value);
  Element& add_child(std::unique_ptr<Node> child);

  // Text form of this element; `root` writes a line break around every child
  // whatever its inline flag.
  void write_text(std::string& out, bool root) const;

  void write(std::string& out) const override { write_text(out, false); }
  std::string_view name() const override { return name_; }
  Attributes& attributes() override { return attributes_; }
  const Attributes& attributes() const override { return attributes_; }
  Children& children() override { return children_; }
  const Children& children() const override { return children_; }
  std::unique_ptr<Node> clone() const override;
  std::size_t hash() const override;
  std::string debug() const override;

 private:
  std::string name_;
  Attributes attributes_;
  Children children_;
};

// The "path" element as a child node.
class Path final : public Node {
 public:
  Path() : inner_("path") {}
  Path& set_attribute(std::string_view name, Value value) {
    inner_.set_attribute(name, std::move(value));
    return *this;
  }
  void write(std::string& out) const override { inner_.write(out); }
  std::string_view name() const override { return inner_.name(); }
  Attributes& attributes() override { return inner_.attributes(); }
  const Attributes& attributes() const override { return inner_.attributes(); }
  Children& children() override { return inner_.children(); }
  const Children& children() const override { return inner_.children(); }
  std::unique_ptr<Node> clone() const override { return std::make_unique<Path>(*this); }
  std::size_t hash() const override { return inner_.hash(); }
  std::string debug() const override { return "Path { inner: " + inner_.debug() + " }"; }

 private:
  Element inner_;
};

// The document text of a root element.
std::string to_svg_text(const Element& root);

}  // namespace fontdock::opentype
