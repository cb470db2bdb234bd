// Compares the reader with fontTools on every face of the packaged fonts:
// cmap glyph ids, outlines, control boxes and advances, at the default location
// and at every named instance. reference.py computes the expected side.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "font-parser/opentype/advance.hpp"
#include "font-parser/opentype/cmap.hpp"
#include "font-parser/opentype/face.hpp"
#include "font-parser/opentype/outline.hpp"
#include "font-parser/opentype/variation.hpp"
#include "test_support.hpp"

namespace fontdock::opentype {
namespace {

constexpr double kEps = 0.05;  // same as reference.py

// A line has 2 numbers, a quadratic 4 and a cubic 6, so the end point is the last two whatever the
// kind.
struct Seg {
  char kind;
  std::vector<double> pts;  // control points then end point
};
// A segment stores no start point: it begins where the one before it ends, and the first begins at
// (sx, sy).
struct Contour {
  double sx = 0, sy = 0;
  std::vector<Seg> segs;
};

// Builds contours in the canonical form of reference.py.
class CanonicalSink : public OutlineSink {
 public:
  void begin_contour(float x, float y) override {
    // Stores a contour that was left open before its data is overwritten.
    flush();
    open_ = true;
    cur_ = Contour{x, y, {}};
  }
  void add_line(float x, float y) override { add('L', {x, y}); }
  void add_quadratic(float x1, float y1, float x, float y) override { add('Q', {x1, y1, x, y}); }
  void add_cubic(float x1, float y1, float x2, float y2, float x, float y) override {
    add('C', {x1, y1, x2, y2, x, y});
  }
  void close_contour() override { flush(); }

  // Flushes first so that a contour without a closing call is included, then hands over the list.
  // Meant to be called once, when drawing is done.
  std::vector<Contour> take() {
    flush();
    return std::move(contours_);
  }

 private:
  void add(char k, std::vector<double> p) {
    // Segments that arrive outside a contour are dropped.
    if (open_) cur_.segs.push_back({k, std::move(p)});
  }
  // Brings the open contour into one form, so that two ways of writing the same shape compare
  // equal: the closing line is made explicit, lines without length are removed, and a contour with
  // nothing left is not stored. Without an open contour it does nothing, so repeated calls are
  // harmless.
  void flush() {
    if (!open_) return;
    open_ = false;
    // With no segments the end equals the start, and no closing line is added below.
    double lx = cur_.sx, ly = cur_.sy;
    if (!cur_.segs.empty()) {
      auto& p = cur_.segs.back().pts;
      lx = p[p.size() - 2];
      ly = p.back();
    }
    // M 0 0 L 100 0 L 100 100 ends away from its start and gains L 0 0; a path that already
    // returned to its start is left as it is.
    if (std::abs(lx - cur_.sx) > kEps || std::abs(ly - cur_.sy) > kEps) cur_.segs.push_back({'L', {cur_.sx, cur_.sy}});
    Contour out{cur_.sx, cur_.sy, {}};
    double px = cur_.sx, py = cur_.sy;
    for (auto& s : cur_.segs) {
      double ex = s.pts[s.pts.size() - 2], ey = s.pts.back();
      // A skipped line does not move (px, py), so short steps add up: after a step of 0.03 is
      // dropped, a second one is measured as 0.06 from the same point and kept. Curves are kept
      // even when they end where they began.
      if (s.kind == 'L' && std::abs(ex - px) <= kEps && std::abs(ey - py) <= kEps) continue;
      out.segs.push_back(s);
      px = ex;
      py = ey;
    }
    if (!out.segs.empty()) contours_.push_back(std::move(out));
  }
  bool open_ = false;
  Contour cur_;
  std::vector<Contour> contours_;
};

// Reads the rest of the line, so the fields before the path must already be consumed. An M has to
// come before the first segment, because segments are added to the last contour. Z needs no
// action, as closing lines are expected in the data itself.
std::vector<Contour> parse_path(std::istringstream& in) {
  std::vector<Contour> out;
  std::string tok;
  while (in >> tok) {
    if (tok == "M") {
      out.emplace_back();
      in >> out.back().sx >> out.back().sy;
    } else if (tok == "Z") {
    } else {
      Seg s{tok[0], {}};
      int n = tok == "L" ? 2 : tok == "Q" ? 4 : 6;
      s.pts.resize(n);
      for (auto& v : s.pts) in >> v;
      out.back().segs.push_back(std::move(s));
    }
  }
  return out;
}

// Two closed contours may describe the same shape from different start points. Each segment r of
// ours is tried as the first one, with indexes wrapping at n: for n = 4 and r = 3 the order is 3,
// 0, 1, 2. Direction is not changed, so a reversed contour differs. Contours without segments give
// false, but the sink does not store such contours.
bool same_contour(const Contour& ours, const Contour& ref, double tol) {
  std::size_t n = ours.segs.size();
  if (n != ref.segs.size()) return false;
  auto close = [tol](double a, double b) { return std::abs(a - b) <= tol; };
  // Rotations whose start matches the reference's start.
  for (std::size_t r = 0; r < n; ++r) {
    // Segment r starts where its predecessor ends. Adding n before subtracting 1 keeps the
    // unsigned index from wrapping below zero at r = 0.
    const auto& before = ours.segs[(r + n - 1) % n].pts;
    double sx = r == 0 ? ours.sx : before[before.size() - 2];
    double sy = r == 0 ? ours.sy : before.back();
    if (!close(sx, ref.sx) || !close(sy, ref.sy)) continue;
    bool ok = true;
    for (std::size_t i = 0; i < n && ok; ++i) {
      const Seg& a = ours.segs[(r + i) % n];
      const Seg& b = ref.segs[i];
      ok = a.kind == b.kind && a.pts.size() == b.pts.size();
      for (std::size_t k = 0; ok && k < a.pts.size(); ++k) ok = close(a.pts[k], b.pts[k]);
    }
    if (ok) return true;
  }
  return false;
}

// Tags are four characters: shorter ones are padded with spaces and longer ones cut.
Tag tag_of(const std::string& s) {
  char t[5] = {' ', ' ', ' ', ' ', 0};
  for (std::size_t i = 0; i < 4 && i < s.size(); ++i) t[i] = s[i];
  return make_tag(t);
}

// The two limits are passed on to reference.py as its sampling sizes.
struct FontCase {
  std::string path;
  int glyphs_per_face;
  int chars_per_face;
};
// Lets gtest show the font path when a parameterised test fails.
void PrintTo(const FontCase& c, std::ostream* os) { *os << c.path; }

// Collects standard output until it ends; the pointer's deleter then calls pclose, which waits for
// the child process.
std::string run(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// Runs reference.py on a font file and compares every line it gives; returns
// the number of faces, glyphs and characters compared.
struct Compared {
  int faces = 0, glyphs = 0, chars = 0;
};

// The reference is a stream of lines whose first word gives the kind: face, loc, norm, c or g.
// State carries over from line to line: face and loc lines set the current face, its location and
// the label for messages, and the later lines are checked against them. A face line must therefore
// come before the others, which use the face without testing it.
Compared compare_with_reference(const std::string& path, int glyphs_per_face, int chars_per_face) {
  Compared n;
  auto bytes = testing::read_file(path);
  EXPECT_FALSE(bytes.empty()) << path;
  std::string ref = run("/usr/bin/python3 " TEST_SOURCE_DIR "/opentype/reference.py dump '" + path + "' " +
                        std::to_string(glyphs_per_face) + " " + std::to_string(chars_per_face));
  EXPECT_FALSE(ref.empty()) << "reference.py gave nothing for " << path;

  std::istringstream lines(ref);
  std::string line;
  // Borrows from bytes above, which stays in place until the function returns.
  std::optional<FontFace> face;
  std::string where;
  // Set by each loc line; it selects the tolerances for outlines, boxes and advances.
  bool variable = false;
  int failures = 0;
  auto fail = [&](const std::string& what) {
    // Prints at most 20 messages per font but counts them all, and the final check on the count
    // fails the test in any case.
    if (++failures <= 20) ADD_FAILURE() << path << " " << where << ": " << what;
  };
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string kind;
    in >> kind;
    if (kind == "face") {
      std::uint32_t index;
      in >> index;
      face = load_face(bytes, index);
      if (!face) {
        fail("face " + std::to_string(index) + " does not load");
        // Stops here because the following lines would use a face that does not exist.
        return n;
      }
      // The loc branch uses this count minus one as the face index, so faces must be listed from 0
      // without gaps.
      ++n.faces;
      where = "face " + std::to_string(index);
    } else if (kind == "loc") {
      std::string label;
      in >> label;
      // Each location starts from a freshly loaded face (all coordinates 0).
      face = load_face(bytes, n.faces - 1);
      std::vector<std::pair<Tag, float>> values;
      std::string tag;
      float v;
      while (in >> tag >> v) values.push_back({tag_of(tag), v});
      // A location without axis values is the default one, where a face is compared with the tight
      // static tolerances.
      variable = !values.empty();
      if (variable && !set_variation_coordinates(*face, values)) fail("variation coordinates not set");
      where = "face " + std::to_string(n.faces - 1) + " " + label;
    } else if (kind == "norm") {
      // fontTools normalises in floating point; the reader keeps F2DOT14 and maps avar in integers.
      double v;
      // The tolerance of 1.01 permits one unit of the integer coordinate plus a little floating
      // point error. The index test comes first, so a surplus expected axis is reported without
      // reading past the stored ones.
      for (std::size_t i = 0; in >> v; ++i)
        if (i >= face->coordinate_count || std::abs(face->coordinates[i] - v) > 1.01)
          fail("axis " + std::to_string(i) + " coordinate " +
               (i < face->coordinate_count ? std::to_string(face->coordinates[i]) : "missing") + ", expected " +
               std::to_string(v));
    } else if (kind == "c") {
      std::uint32_t cp;
      unsigned gid;
      in >> cp >> gid;
      ++n.chars;
      auto got = lookup_glyph(*face, cp);
      // Finding nothing is a failure even where glyph 0 is expected.
      if (!got || *got != gid)
        fail("cmap U+" + std::to_string(cp) + " expected " + std::to_string(gid) + " got " +
             (got ? std::to_string(*got) : "nothing"));
    } else if (kind == "g") {
      unsigned gid;
      double adv;
      // Box values are read as text because a dash stands for no box. The last string takes the
      // separator, so that the stream is at the path when parse_path gets it.
      std::string bx[4], bar;
      in >> gid >> adv >> bx[0] >> bx[1] >> bx[2] >> bx[3] >> bar;
      ++n.glyphs;
      std::string g = "glyph " + std::to_string(gid);
      CanonicalSink sink;
      auto box = draw_glyph_outline(*face, std::uint16_t(gid), sink);
      auto ours = sink.take();
      auto theirs = parse_path(in);
      double tol = variable ? 0.15 : 0.01;
      // Contours are compared in drawing order; just the start point within a contour may differ.
      if (ours.size() != theirs.size()) {
        fail(g + " has " + std::to_string(ours.size()) + " contours, expected " + std::to_string(theirs.size()));
      } else {
        for (std::size_t i = 0; i < ours.size(); ++i)
          if (!same_contour(ours[i], theirs[i], tol)) {
            fail(g + " contour " + std::to_string(i) + " differs");
            break;
          }
      }
      if (bx[0] == "-") {
        if (box) fail(g + " has a box, expected none");
      } else if (!box) {
        // A missing box is accepted if the reference drew no contours either.
        if (!theirs.empty()) fail(g + " has no box");
      } else {
        double r[4];
        for (int i = 0; i < 4; ++i) r[i] = std::stod(bx[i]);
        std::int16_t o[4] = {box->x_min, box->y_min, box->x_max, box->y_max};
        for (int i = 0; i < 4; ++i) {
          // The reader truncates toward zero.
          double expect = std::trunc(r[i]);
          // A whole number in a static face has to match exactly. Otherwise a difference of about
          // one unit passes: 100.7 truncates to 100, which is 0.7 away.
          bool exact = !variable && r[i] == expect;
          if (exact ? o[i] != expect : std::abs(o[i] - r[i]) > 1.01) {
            fail(g + " box value " + std::to_string(i) + " is " + std::to_string(o[i]) + ", expected " + bx[i]);
            break;
          }
        }
      }
      // The reader rounds half up after adding the delta; fontTools keeps the float or rounds itself.
      auto a = horizontal_advance(*face, std::uint16_t(gid));
      // A whole expected advance must be met exactly in a static face and within 1 in a variable
      // one. A fractional one allows for rounding: 512.5 becomes 513, a difference of 0.5, within
      // the 0.51 limit.
      if (!a) {
        fail(g + " has no advance");
      } else if (adv == std::floor(adv) ? std::abs(*a - adv) > (variable ? 1 : 0) : std::abs(*a - adv) > 0.51) {
        fail(g + " advance " + std::to_string(*a) + ", expected " + std::to_string(adv));
      }
    }
  }
  EXPECT_EQ(failures, 0) << path;
  return n;
}

class ReferenceTest : public ::testing::TestWithParam<FontCase> {};

// The counts must be above zero, as reference output without any glyph or character lines would
// otherwise pass with nothing compared.
TEST_P(ReferenceTest, MatchesFontTools) {
  const FontCase& fc = GetParam();
  Compared n = compare_with_reference(fc.path, fc.glyphs_per_face, fc.chars_per_face);
  EXPECT_GT(n.faces, 0);
  EXPECT_GT(n.glyphs, 0);
  EXPECT_GT(n.chars, 0);
}

// Runs when the tests are registered, before the first of them starts, so the installed files
// decide which tests exist.
std::vector<FontCase> font_cases() {
  namespace fs = std::filesystem;
  struct Dir {
    const char* path;
    int glyphs, chars;
  };
  // Every face of each package; the big CJK collections are sampled.
  const Dir dirs[] = {{"/usr/share/fonts/truetype/dejavu", 2500, 1500},
                      {"/usr/share/fonts/truetype/inter-vf", 1200, 1000},
                      {"/usr/share/fonts/opentype/cantarell", 2500, 1000},
                      {"/usr/share/fonts/opentype/noto", 150, 400}};
  std::vector<FontCase> out;
  for (const auto& d : dirs) {
    // With an error code, a directory that cannot be opened yields no files instead of throwing.
    std::error_code ec;
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(d.path, ec)) files.push_back(e.path().string());
    // Directory order is unspecified; sorting gives the same test order on each run.
    std::sort(files.begin(), files.end());
    for (auto& f : files) out.push_back({f, d.glyphs, d.chars});
  }
  return out;
}

// gtest accepts letters, digits and underscores in a test name, so DejaVuSans-Bold.ttf becomes
// DejaVuSans_Bold_ttf. The names must also be unique within the suite, and the directory is not
// part of them.
std::string case_name(const ::testing::TestParamInfo<FontCase>& info) {
  std::string s = std::filesystem::path(info.param.path).filename().string();
  for (auto& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

INSTANTIATE_TEST_SUITE_P(PackagedFonts, ReferenceTest, ::testing::ValuesIn(font_cases()), case_name);

// Fonts that no package ships, built by fixtures.py at test time.
class FixtureTest : public ::testing::Test {
 protected:
  // Runs once before the tests of this suite. The process id keeps test processes running side by
  // side out of each other's directory, and the script's error output is merged in so that the
  // assertion can show it.
  static void SetUpTestSuite() {
    dir_ = new std::string(::testing::TempDir() + "ot_fixtures_" + std::to_string(getpid()));
    std::string out = run("/usr/bin/python3 " TEST_SOURCE_DIR "/opentype/fixtures.py '" + *dir_ + "' 2>&1");
    ASSERT_TRUE(std::filesystem::exists(*dir_ + "/cmap_expect.txt")) << out;
  }
  static void TearDownTestSuite() {
    // Receives a failed removal, so that cleaning up does not throw.
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
    delete dir_;
  }
  static std::string file(const char* name) { return *dir_ + "/" + name; }
  // Valid between the set-up and the tear-down of the suite; file() dereferences it without a
  // check.
  static std::string* dir_;
};
std::string* FixtureTest::dir_ = nullptr;

TEST_F(FixtureTest, VariableOutlinesWithAvarAndInferredDeltas) {
  Compared n = compare_with_reference(file("var.ttf"), 100, 100);
  EXPECT_EQ(n.glyphs, 6 * 7);  // six glyphs at the default and six instances
}

TEST_F(FixtureTest, CompositeFlags) {
  Compared n = compare_with_reference(file("composite.ttf"), 100, 100);
  EXPECT_EQ(n.glyphs, 10);
}

TEST_F(FixtureTest, CmapFormatsTwoSixTenThirteen) {
  std::ifstream in(file("cmap_expect.txt"));
  std::string name, expected;
  std::uint32_t cp;
  std::map<std::string, std::vector<std::uint8_t>> fonts;
  int checked = 0;
  while (in >> name >> cp >> expected) {
    // Loads each font once, on the first line that names it. Map elements keep their place when
    // others are added, and the face borrows its bytes from here.
    auto& bytes = fonts[name];
    if (bytes.empty()) bytes = testing::read_file(file(name.c_str()));
    auto face = load_face(bytes, 0);
    ASSERT_TRUE(face && face->cmap) << name;
    auto got = lookup_glyph(*face, cp);
    // A dash expects no mapping at all, which is different from an expected glyph 0.
    if (expected == "-")
      EXPECT_FALSE(got) << name << " U+" << std::hex << cp << " gave " << std::dec << *got;
    else
      EXPECT_EQ(got, std::optional<std::uint16_t>(std::stoi(expected))) << name << " U+" << std::hex << cp;
    ++checked;
  }
  // Four distinct fonts must have been named, so an expectation file that leaves one out fails.
  EXPECT_EQ(fonts.size(), 4u);
  EXPECT_GT(checked, 40);
}

// The reader refuses glyphs with more than 32 tuple variations (fontTools draws them).
TEST_F(FixtureTest, ThirtyThreeTuplesDrawNothing) {
  auto bytes = testing::read_file(file("tuples.ttf"));
  auto face = load_face(bytes, 0);
  ASSERT_TRUE(face && face->gvar);
  // 400 is the default, where the square stays at 100, and 900 is full weight. Glyph 2 must fail
  // at both, so the limit holds whether or not the tuples move anything.
  for (float wght : {400.0f, 900.0f}) {
    ASSERT_TRUE(set_axis_value(*face, make_tag("wght"), wght));
    CanonicalSink drawn32, drawn33;
    auto box32 = draw_glyph_outline(*face, 1, drawn32);
    ASSERT_TRUE(box32);
    // 32 tuples of (1, 1) at full weight move the square by 32 units.
    EXPECT_EQ(box32->x_min, wght == 900.0f ? 132 : 100);
    EXPECT_EQ(drawn32.take().size(), 1u);
    EXPECT_FALSE(draw_glyph_outline(*face, 2, drawn33));
    EXPECT_TRUE(drawn33.take().empty());
  }
}

// Broken variation data of one glyph makes that glyph fail and nothing else.
TEST_F(FixtureTest, BrokenGlyphVariationData) {
  const auto original = testing::read_file(file("tuples.ttf"));
  // Finds where glyph 1's variation data starts in the file. The table's entry 1 is at byte 4 with
  // long offsets; with short ones it is at byte 2 and stores half the value, so a stored 10 means
  // 20. The pointer subtraction works because the face refers to the caller's bytes instead of a
  // copy.
  auto locate = [](const std::vector<std::uint8_t>& bytes) {
    auto face = load_face(bytes, 0);
    const GvarTable& g = *face->gvar;
    std::size_t start = g.long_offsets ? g.offsets.u32(4) : std::size_t(g.offsets.u16(2)) * 2;
    return std::size_t(g.data.data() - bytes.data()) + start;  // glyph 1's data in the file
  };
  struct Case {
    const char* what;
    std::size_t at;  // byte offset inside glyph 1's variation data
    std::vector<std::uint8_t> value;
  };
  const Case cases[] = {
      {"tuple count 0", 0, {0x00, 0x00}},
      {"serialized data offset past the end", 2, {0xFF, 0xF0}},
      {"shared tuple index past the shared tuples", 6, {0x0F, 0xFF}},  // the fixture's tuples use shared peaks
  };
  for (float wght : {400.0f, 900.0f}) {
    for (const auto& c : cases) {
      // A fresh copy per case keeps one damaged field from adding to the next.
      auto bytes = original;
      // The position is looked up while the copy is still intact, then two bytes are overwritten
      // there.
      std::size_t at = locate(bytes) + c.at;
      bytes[at] = c.value[0];
      bytes[at + 1] = c.value[1];
      auto face = load_face(bytes, 0);
      ASSERT_TRUE(face && face->gvar) << c.what;
      ASSERT_TRUE(set_axis_value(*face, make_tag("wght"), wght));
      CanonicalSink broken;
      EXPECT_FALSE(draw_glyph_outline(*face, 1, broken)) << c.what << " at " << wght;
      EXPECT_TRUE(broken.take().empty()) << c.what;
      // Without phantom deltas the advance stays the stored one.
      EXPECT_EQ(horizontal_advance(*face, 1), base_advance(*face, 1)) << c.what;
    }
  }
}

}  // namespace
}  // namespace fontdock::opentype
