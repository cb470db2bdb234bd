// Every field of every record of the Debian fonts and the generated fixtures,
// against an independent reference computed with fontTools.
#include <gtest/gtest.h>

#include <boost/json/src.hpp>
#include <regex>

#include "font-parser/font_parse.hpp"
#include "tests/font-parser/fixtures.hpp"

namespace fp = fontdock::font_parser;
namespace json = boost::json;
using namespace fontdock::testing;

namespace {

// Directory order is unspecified, so the sort gives each run the same sequence.
std::vector<std::string> fixture_files() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(fixture_dir())) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// "<R>" in the reference stands for a random six-character base.
void expect_text(const std::string& got, const json::value& want, const std::string& what) {
  const std::string w(want.as_string());
  if (w.find("<R>") == std::string::npos) {
    EXPECT_EQ(got, w) << what;
    return;
  }
  std::string pattern;
  // Escapes whatever is not a letter or digit, so "<R>-Bold" becomes "\<R\>\-Bold" and then
  // "[A-Za-z0-9]{6}\-Bold". Letters and digits stay bare because a backslash gives some of them a
  // meaning of their own, as in "\d". regex_match must cover the whole text, so extra characters
  // at either end fail.
  for (char c : w) pattern += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : std::string("\\") + c;
  pattern = std::regex_replace(pattern, std::regex("\\\\<R\\\\>"), "[A-Za-z0-9]{6}");
  EXPECT_TRUE(std::regex_match(got, std::regex(pattern))) << what << ": " << got << " vs " << w;
}

float attribute(const std::string& svg, const std::string& name) {
  // The leading space keeps "width" from matching inside "stroke-width". The skip of 3 covers that
  // space, the equals sign and the opening quote; stof then stops at the closing quote. -1 stands
  // for a missing attribute.
  const auto at = svg.find(" " + name + "=\"");
  if (at == std::string::npos) return -1;
  return std::stof(svg.substr(at + name.size() + 3));
}

void expect_preview(const std::string& got, const json::object& want, const std::string& what) {
  ASSERT_EQ(got.empty(), want.at("empty").as_bool()) << what;
  if (got.empty()) return;
  EXPECT_EQ(got.rfind("<svg ", 0), 0u) << what;
  // A size or matrix that is absent or null in the reference is not checked. Doubles are narrowed
  // to float because the SVG text is read as float and the comparison is exact.
  if (auto* w = want.if_contains("width"); w && !w->is_null()) {
    EXPECT_EQ(attribute(got, "width"), static_cast<float>(w->to_number<double>())) << what;
  }
  if (auto* h = want.if_contains("height"); h && !h->is_null()) {
    EXPECT_EQ(attribute(got, "height"), static_cast<float>(h->to_number<double>())) << what;
  }
  if (auto* m = want.if_contains("matrix"); m && !m->is_null()) {
    const auto at = got.find("transform=\"matrix(");
    ASSERT_NE(at, std::string::npos) << what;
    // 18 is the length of the searched text including the parenthesis. The numbers must be parted
    // by spaces, since >> does not skip commas.
    std::istringstream numbers(got.substr(at + 18));
    float a, b, c, d, e, f;
    numbers >> a >> b >> c >> d >> e >> f;
    const auto& want_m = m->as_array();
    EXPECT_EQ(a, static_cast<float>(want_m[0].to_number<double>())) << what;
    EXPECT_EQ(d, static_cast<float>(want_m[1].to_number<double>())) << what;
    EXPECT_EQ(e, static_cast<float>(want_m[2].to_number<double>())) << what;
    EXPECT_EQ(f, static_cast<float>(want_m[3].to_number<double>())) << what;
    EXPECT_EQ(b, 0.0f);
    EXPECT_EQ(c, 0.0f);
  }
}

void compare(const std::string& path, const fp::FontRecord& r, const json::object& w) {
  const std::string at = path + " / " + r.style;
  expect_text(r.family, w.at("family"), at + " family");
  expect_text(r.localized_family, w.at("localized_family"), at + " localized_family");
  expect_text(r.localized_style, w.at("localized_style"), at + " localized_style");
  expect_text(r.postscript_name, w.at("postscript_name"), at + " postscript_name");
  expect_text(r.style, w.at("style"), at + " style");
  expect_text(r.used_post_script_name, w.at("used_post_script_name"), at + " used_post_script_name");
  EXPECT_EQ(r.width, static_cast<float>(w.at("width").to_number<double>())) << at;
  EXPECT_EQ(r.weight, static_cast<float>(w.at("weight").to_number<double>())) << at;
  EXPECT_EQ(r.is_variable, w.at("is_variable").as_bool()) << at;
  EXPECT_EQ(r.italic, w.at("italic").as_bool()) << at;
  EXPECT_EQ(r.monospace, w.at("monospace").as_bool()) << at;
  expect_preview(r.family_svg, w.at("family_svg").as_object(), at + " family_svg");
  expect_preview(r.style_svg, w.at("style_svg").as_object(), at + " style_svg");
}

void compare_all(const std::vector<std::string>& files, bool all_faces) {
  std::string args = all_faces ? "1" : "0";
  // Each path goes in single quotes, so it must not contain one itself.
  for (const auto& f : files) args += " '" + f + "'";
  std::istringstream lines(run_python(scripts_dir() + "/records_ref.py", args));
  std::string line;
  std::size_t files_seen = 0, records_seen = 0;
  // The script answers with one JSON object per line and names the file in it, so the answers may
  // come in any order.
  while (std::getline(lines, line)) {
    const json::object want = json::parse(line).as_object();
    const std::string path(want.at("path").as_string());
    const json::array& records = want.at("records").as_array();
    const auto bytes = read_file(path);
    auto got = fp::font_parse(bytes, false, all_faces);
    // The records are paired by index below, so a differing count has to end the function here.
    ASSERT_EQ(got.size(), records.size()) << path;
    // Instance order is free; both sides are put in style order.
    std::vector<const json::object*> wanted;
    for (const auto& r : records) wanted.push_back(&r.as_object());
    auto style_of = [](const json::object* o) { return std::string(o->at("style").as_string()); };
    // Both sides sort by the same byte order of the style, and the stable sort lets records with
    // equal styles pair up in the order each side gave them.
    std::stable_sort(wanted.begin(), wanted.end(), [&](auto* a, auto* b) { return style_of(a) < style_of(b); });
    std::stable_sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.style < b.style; });
    for (std::size_t i = 0; i < got.size(); ++i) compare(path, got[i], *wanted[i]);
    ++files_seen;
    records_seen += got.size();
  }
  // Without this count a script that printed nothing would pass, as the loop would have no lines
  // to check.
  EXPECT_EQ(files_seen, files.size());
  std::cout << files_seen << " files, " << records_seen << " records compared\n";
}

}  // namespace

TEST(FontParseReference, DebianFonts) { compare_all(system_font_files(), false); }

TEST(FontParseReference, Fixtures) { compare_all(fixture_files(), false); }

TEST(FontParseReference, AllFacesWalk) {
  auto files = fixture_files();
  // These two paths are fixed, so the test relies on both fonts being installed there.
  files.push_back("/usr/share/fonts/truetype/inter-vf/Inter.var.ttf");
  files.push_back("/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc");
  compare_all(files, true);
}
