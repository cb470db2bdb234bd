/*
 * Renders short strings with fixture fonts and checks the resulting SVG, either whole or by its
 * transform. The scale is 12 divided by the units per em, the width comes from the advances, and
 * the height and offsets come from the outline's bounds. The last test looks at the face after
 * rendering, because the normalised axis coordinates are left there.
 */
#include "font-parser/text_preview.hpp"

#include <gtest/gtest.h>

#include "font-parser/opentype/face.hpp"
#include "tests/font-parser/fixtures.hpp"

namespace fp = fontdock::font_parser;
namespace ot = fontdock::opentype;
using fontdock::testing::fixture;
using fontdock::testing::read_file;

namespace {

// Numbers are passed as text so that their formatting is compared too. The attributes stand in
// byte order, as the writer sorts them.
std::string doc(const std::string& w, const std::string& h, const std::string& d, const std::string& matrix) {
  return "<svg height=\"" + h + "\" viewBox=\"0 0 " + w + " " + h + "\" width=\"" + w +
         "\" xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">\n"
         "<path d=\"" + d + "\" fill=\"#fff\" transform=\"matrix(" + matrix + ")\"/>\n</svg>";
}

}  // namespace

// 2048 units per em: A is the box (100,0)-(500,700), B (110,-50)-(500,720),
// both 600 wide; C has two off-curve points in a row; E has no contour.
TEST(TextPreview, ExactDocuments) {
  const auto bytes = read_file(fixture("latin2048.ttf"));
  auto face = ot::load_face(bytes, 0);
  ASSERT_TRUE(face);
  // For A the scale is 12 / 2048 = 0.005859375: width 600 units gives 3.515625, height 700 gives
  // 4.1015625, and the offset of -100 units gives -0.5859375. In "A B" the second box starts at
  // 1222 = 600 + 512 for the space + 110, and its height spans -50 to 720. The two off-curve
  // points of C, (450,0) and (450,600), imply an on-curve point at (450,300).
  struct Case {
    const char* text;
    std::string svg;
  } cases[] = {
      {"A", doc("3.515625", "4.1015625", " M 100 0 L 500 0 L 500 700 L 100 700 L 100 0 Z ",
                "0.005859375 0 0 -0.005859375 -0.5859375 4.1015625")},
      {"A B", doc("10.03125", "4.5117188",
                  " M 100 0 L 500 0 L 500 700 L 100 700 L 100 0 Z  M 1222 -50 L 1612 -50 L 1612 720 L 1222 720 "
                  "L 1222 -50 Z ",
                  "0.005859375 0 0 -0.005859375 -0.5859375 4.21875")},
      {"C", doc("2.9296875", "4.1015625", " M 50 0 Q 450 0 450 300 Q 450 600 250 700 L 50 700 L 50 0 Z ",
                "0.005859375 0 0 -0.005859375 -0.29296875 4.1015625")},
      {"  ", doc("6", "0", "", "0.005859375 0 0 -0.005859375 0 0")},
      {"", doc("0", "0", "", "0.005859375 0 0 -0.005859375 0 0")},
      {"E", ""},
      {"AQ", ""},
      {"QA", ""},
  };
  // An expected empty string means a result that holds empty text; a missing result would not
  // compare equal to it.
  for (const auto& c : cases) EXPECT_EQ(fp::render_text_svg(*face, c.text, {}), c.svg) << c.text;
}

TEST(TextPreview, ScaleAndVariationErrors) {
  const auto bytes = read_file(fixture("no_names.ttf"));
  auto face = ot::load_face(bytes, 0);
  ASSERT_TRUE(face);
  const auto svg = fp::render_text_svg(*face, "A", {});
  ASSERT_TRUE(svg);
  // With 1000 units per em the scale is 12 / 1000 = 0.012, so the offsets are -100 * 0.012 = -1.2
  // and 700 * 0.012 = 8.4.
  EXPECT_NE(svg->find("transform=\"matrix(0.012 0 0 -0.012 -1.2 8.4)\""), std::string::npos) << *svg;
  // Coordinates for a face without fvar cannot be applied; an empty list is no request.
  EXPECT_EQ(fp::render_text_svg(*face, "A", {{ot::make_tag("wght"), 700.0f}}), std::nullopt);
  // Repeating the first call shows that the refused request did not change what the face draws.
  EXPECT_EQ(fp::render_text_svg(*face, "A", {}), svg);
}

TEST(TextPreview, InstanceCoordinatesAreNormalisedAndMapped) {
  const auto bytes = read_file(fixture("var_instances.ttf"));
  auto face = ot::load_face(bytes, 0);
  ASSERT_TRUE(face && face->fvar);
  // wght 650 lies half-way between default and maximum (0.5), which avar maps
  // to 0.25; wdth 87.5 is -0.5, mapped to -0.75; slnt -12 is -1.
  const fp::Coordinates coords{{ot::make_tag("slnt"), -12.0f}, {ot::make_tag("wdth"), 87.5f},
                               {ot::make_tag("wght"), 650.0f}};
  // This call has to come before the checks below, as rendering is what stores the coordinates in
  // the face.
  ASSERT_TRUE(fp::render_text_svg(*face, "A", coords));
  ASSERT_EQ(face->coordinate_count, 3);
  // Stored values are F2DOT14, where 1.0 is 16384: 0.25 gives 4096 and -0.75 gives -12288. They
  // follow the font's axis order, weight first, although the request lists slant first, so axes
  // are matched by tag.
  EXPECT_EQ(face->coordinates[0], 4096);
  EXPECT_EQ(face->coordinates[1], -12288);
  EXPECT_EQ(face->coordinates[2], -16384);
}
