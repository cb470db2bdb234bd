/*
 * Builds small element trees by hand and compares their serialised text byte for byte, so
 * attribute order, escaping, line breaks and number formatting are all pinned. Attributes go in as
 * strings or floats, children are handed over as owned pointers, and the text is read back with
 * to_svg_text. Number formatting is also checked alone through svg_number.
 */
#include "font-parser/opentype/svg_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace ot = fontdock::opentype;

TEST(SvgWriter, EmptyElementAndReplacedAttributes) {
  EXPECT_EQ(ot::to_svg_text(ot::Element("g")), "<g/>");
  ot::Element e("svg");
  e.set_attribute("xmlns", "a");
  // Setting a name again must overwrite, since XML forbids two attributes of one name on an
  // element.
  e.set_attribute("xmlns", "a");
  e.set_attribute("width", "1");
  e.set_attribute("width", std::string("2"));
  EXPECT_EQ(ot::to_svg_text(e), "<svg width=\"2\" xmlns=\"a\"/>");
}

TEST(SvgWriter, AttributesSortByBytesAndValuesAreEscaped) {
  ot::Element e("x");
  for (const char* name : {"xmlns:xlink", "xmlns", "width", "viewBox", "height", "a", "Z"}) e.set_attribute(name, "v");
  EXPECT_EQ(ot::to_svg_text(e),
            "<x Z=\"v\" a=\"v\" height=\"v\" viewBox=\"v\" width=\"v\" xmlns=\"v\" xmlns:xlink=\"v\"/>");
  ot::Element q("q");
  // The trailing &amp; must come out as &amp;amp; because values count as raw text and existing
  // entities are not recognised.
  q.set_attribute("v", "&<>\"'&amp;");
  EXPECT_EQ(ot::to_svg_text(q), "<q v=\"&amp;&lt;&gt;&quot;&apos;&amp;amp;\"/>");
}

TEST(SvgWriter, ChildrenOnTheirOwnLines) {
  ot::Element svg("svg");
  auto p = std::make_unique<ot::Path>();
  p->set_attribute("transform", "t").set_attribute("fill", "#fff").set_attribute("d", "");
  svg.add_child(std::move(p));
  ot::Element copy = svg;  // deep copy
  // Changing the original after the copy shows whether the child is shared: the copy must still
  // print an empty d.
  svg.children().front()->attributes().at("d") = ot::Value("changed");
  EXPECT_EQ(ot::to_svg_text(copy), "<svg>\n<path d=\"\" fill=\"#fff\" transform=\"t\"/>\n</svg>");
  EXPECT_EQ(copy.children().front()->name(), "path");
  // A nested element ends with a line break before its own closing tag too.
  ot::Element outer("a");
  outer.add_child(std::make_unique<ot::Element>(copy));
  EXPECT_EQ(ot::to_svg_text(outer),
            "<a>\n<svg>\n<path d=\"\" fill=\"#fff\" transform=\"t\"/>\n</svg>\n</a>");
}

TEST(SvgWriter, NumberText) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {
      {100.0f, "100"},
      {12.5f, "12.5"},
      {1.0f / 3.0f, "0.33333334"},
      {-0.0f, "-0"},
      {0.0f, "0"},
      {16777216.0f, "16777216"},
      {1e20f, "100000000000000000000"},
      {1e-7f, "0.0000001"},
      {12.0f / 2048.0f, "0.005859375"},
      {12.0f / 1000.0f, "0.012"},
      {-40.0f * (12.0f / 2048.0f), "-0.234375"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  // The texts are the shortest digits that give the same float back, without an exponent: 1/3
  // prints 0.33333334 and 1e-7 prints 0.0000001.
  for (const auto& c : cases) EXPECT_EQ(ot::svg_number(c.v), c.text);
  ot::Element e("e");
  e.set_attribute("w", 6.0f);
  EXPECT_EQ(ot::to_svg_text(e), "<e w=\"6\"/>");
}
