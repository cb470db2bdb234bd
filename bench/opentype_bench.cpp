// Glyph outlines per second of the table reader against FreeType (unhinted,
// unscaled: FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING, outline decomposed into a
// no-op sink), on the same faces, the same glyphs and the same thread count.
//
//   opentype_bench [--rounds N] [--threads N] [--min-time SECONDS] [FONT_FOLDER_OR_FILE ...]
//
// Without folders it reads the files of the packages fonts-dejavu-core,
// fonts-inter-variable, fonts-cantarell and fonts-noto-cjk (as dpkg lists them).
// A folder or file named twice is read twice: three copies make a corpus that
// no cache holds. Every face of every file is drawn, grouped by kind: TrueType
// static, variable glyf+gvar, CFF/CFF2, collections, and the whole corpus.
// Each round measures both engines on each group back to back (the order
// swaps every round) and prints both rates with the load average beside each;
// only the ratios of one run compare.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "font-parser/opentype/face.hpp"
#include "font-parser/opentype/outline.hpp"

namespace {

namespace fs = std::filesystem;
using namespace fontdock::opentype;
using Clock = std::chrono::steady_clock;

const char* const kPackages[] = {"fonts-dejavu-core", "fonts-inter-variable", "fonts-cantarell", "fonts-noto-cjk"};

enum Group { kTrueType, kVariable, kCff, kCollection, kOther, kGroups };
const char* const kGroupNames[kGroups] = {"truetype", "variable", "cff", "collection", "other"};

bool is_font_path(const fs::path& p) {
  std::string ext = p.extension().string();
  for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".ttf" || ext == ".otf" || ext == ".ttc" || ext == ".otc";
}

std::vector<std::string> package_files() {
  std::vector<std::string> out;
  for (const char* pkg : kPackages) {
    std::string cmd = std::string("dpkg -L ") + pkg + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) continue;
    char line[4096];
    while (std::fgets(line, sizeof line, p.get())) {
      std::string s(line);
      while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
      std::error_code ec;
      if (is_font_path(s) && fs::is_regular_file(s, ec)) out.push_back(s);
    }
  }
  return out;
}

std::vector<std::string> files_of(const std::string& arg) {
  std::vector<std::string> out;
  std::error_code ec;
  if (fs::is_directory(arg, ec)) {
    for (const auto& e : fs::recursive_directory_iterator(arg, fs::directory_options::follow_directory_symlink, ec))
      if (e.is_regular_file(ec) && is_font_path(e.path())) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
  } else if (fs::is_regular_file(arg, ec)) {
    out.push_back(arg);
  } else {
    std::fprintf(stderr, "opentype_bench: %s is neither a folder nor a file\n", arg.c_str());
  }
  return out;
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One face that both engines load, with the glyphs both draw.
struct FaceRef {
  std::size_t file;
  std::uint32_t index;
  std::uint32_t glyphs;
  Group group;
};

struct Corpus {
  std::vector<std::vector<std::uint8_t>> files;
  std::vector<FontFace> ours;  // parallel to faces
  std::vector<FaceRef> faces;
};

Group group_of(const std::vector<std::uint8_t>& bytes, const FontFace& f) {
  if (bytes.size() >= 4 && std::memcmp(bytes.data(), "ttcf", 4) == 0) return kCollection;
  if (f.gvar && f.has_glyf) return kVariable;
  if (f.has_glyf) return kTrueType;
  if (f.cff || f.cff2) return kCff;
  return kOther;
}

Corpus load_corpus(const std::vector<std::string>& paths) {
  Corpus c;
  FT_Library lib;
  FT_Init_FreeType(&lib);
  for (const auto& path : paths) {
    c.files.push_back(read_bytes(path));
    const auto& bytes = c.files.back();
    for (std::uint32_t index = 0;; ++index) {
      auto ours = load_face(bytes, index);
      if (!ours) {
        if (index == 0) std::fprintf(stderr, "opentype_bench: %s is not read, left out\n", path.c_str());
        break;
      }
      FT_Face ft;
      if (FT_New_Memory_Face(lib, bytes.data(), FT_Long(bytes.size()), FT_Long(index), &ft)) {
        std::fprintf(stderr, "opentype_bench: FreeType does not load face %u of %s\n", index, path.c_str());
        break;
      }
      std::uint32_t glyphs = std::min<std::uint32_t>(ours->num_glyphs, std::uint32_t(ft->num_glyphs));
      if (glyphs != ours->num_glyphs)
        std::fprintf(stderr, "opentype_bench: %s face %u: %u glyphs, FreeType %ld\n", path.c_str(), index,
                     ours->num_glyphs, ft->num_glyphs);
      FT_Done_Face(ft);
      c.faces.push_back({c.files.size() - 1, index, glyphs, group_of(bytes, *ours)});
      c.ours.push_back(*ours);
    }
  }
  FT_Done_FreeType(lib);
  return c;
}

volatile double g_kept = 0;
void keep(double v) { g_kept = g_kept + v; }

// Both sinks do the same small work per command, so neither is optimised away.
class NullSink final : public OutlineSink {
 public:
  void begin_contour(float x, float y) override { sum += x + y; }
  void add_line(float x, float y) override { sum += x + y; }
  void add_quadratic(float, float, float x, float y) override { sum += x + y; }
  void add_cubic(float, float, float, float, float x, float y) override { sum += x + y; }
  void close_contour() override {}
  double sum = 0;
};

int ft_move(const FT_Vector* p, void* u) { return *static_cast<double*>(u) += double(p->x + p->y), 0; }
int ft_line(const FT_Vector* p, void* u) { return *static_cast<double*>(u) += double(p->x + p->y), 0; }
int ft_conic(const FT_Vector*, const FT_Vector* p, void* u) {
  return *static_cast<double*>(u) += double(p->x + p->y), 0;
}
int ft_cubic(const FT_Vector*, const FT_Vector*, const FT_Vector* p, void* u) {
  return *static_cast<double*>(u) += double(p->x + p->y), 0;
}
const FT_Outline_Funcs kFtFuncs{ft_move, ft_line, ft_conic, ft_cubic, 0, 0};
constexpr FT_Int32 kFtFlags = FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING;

// Glyphs [first, last) of face i for worker t of n: each worker takes a slice of every face.
std::pair<std::uint32_t, std::uint32_t> slice(std::uint32_t glyphs, unsigned t, unsigned n) {
  return {std::uint32_t(std::uint64_t(glyphs) * t / n), std::uint32_t(std::uint64_t(glyphs) * (t + 1) / n)};
}

// A worker's own FreeType library and faces (FreeType faces are not shared across threads).
struct FtWorker {
  FT_Library lib = nullptr;
  std::vector<FT_Face> faces;  // parallel to Corpus::faces
  explicit FtWorker(const Corpus& c) {
    FT_Init_FreeType(&lib);
    for (const auto& f : c.faces) {
      FT_Face face = nullptr;
      const auto& bytes = c.files[f.file];
      FT_New_Memory_Face(lib, bytes.data(), FT_Long(bytes.size()), FT_Long(f.index), &face);
      faces.push_back(face);
    }
  }
  ~FtWorker() {
    for (FT_Face f : faces)
      if (f) FT_Done_Face(f);
    FT_Done_FreeType(lib);
  }
};

struct Counts {
  std::uint64_t glyphs = 0;  // glyphs asked for
  std::uint64_t drawn = 0;   // of which had an outline
};

struct Engine {
  virtual ~Engine() = default;
  // Draws `passes` times the glyphs of worker t's slice of the faces in `group`.
  virtual Counts run(const std::vector<std::size_t>& group, unsigned t, unsigned n, int passes) = 0;
};

class Ours final : public Engine {
 public:
  explicit Ours(const Corpus& c) : c_(c) {}
  Counts run(const std::vector<std::size_t>& group, unsigned t, unsigned n, int passes) override {
    NullSink sink;
    Counts c;
    for (int p = 0; p < passes; ++p)
      for (std::size_t i : group) {
        const FontFace& face = c_.ours[i];
        auto [first, last] = slice(c_.faces[i].glyphs, t, n);
        for (std::uint32_t g = first; g < last; ++g) c.drawn += draw_glyph_outline(face, std::uint16_t(g), sink) ? 1 : 0;
        c.glyphs += last - first;
      }
    keep(sink.sum);
    return c;
  }

 private:
  const Corpus& c_;
};

class FreeType final : public Engine {
 public:
  FreeType(const Corpus& c, unsigned threads) : c_(c) {
    for (unsigned t = 0; t < threads; ++t) workers_.push_back(std::make_unique<FtWorker>(c));
  }
  Counts run(const std::vector<std::size_t>& group, unsigned t, unsigned n, int passes) override {
    double sum = 0;
    Counts c;
    FtWorker& w = *workers_[t];
    for (int p = 0; p < passes; ++p)
      for (std::size_t i : group) {
        FT_Face face = w.faces[i];
        auto [first, last] = slice(c_.faces[i].glyphs, t, n);
        for (std::uint32_t g = first; g < last; ++g)
          if (FT_Load_Glyph(face, g, kFtFlags) == 0 && face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
            FT_Outline_Decompose(&face->glyph->outline, &kFtFuncs, &sum);
            c.drawn += face->glyph->outline.n_points > 0;
          }
        c.glyphs += last - first;
      }
    keep(sum);
    return c;
  }

 private:
  const Corpus& c_;
  std::vector<std::unique_ptr<FtWorker>> workers_;
};

struct Rate {
  Counts counts;
  double seconds = 0;
  double per_second() const { return seconds > 0 ? double(counts.glyphs) / seconds : 0; }
};

// Runs `passes` passes on `threads` threads.
Rate measure(Engine& e, const std::vector<std::size_t>& group, unsigned threads, int passes) {
  std::vector<Counts> counts(threads);
  auto start = Clock::now();
  if (threads == 1) {
    counts[0] = e.run(group, 0, 1, passes);
  } else {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] { counts[t] = e.run(group, t, threads, passes); });
    for (auto& th : pool) th.join();
  }
  Rate r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& c : counts) {
    r.counts.glyphs += c.glyphs;
    r.counts.drawn += c.drawn;
  }
  return r;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Passes that make one measurement last about `min_time`, from the time of one pass.
int passes_for(const Rate& one_pass, double min_time) {
  return std::max(1, int(min_time / std::max(one_pass.seconds, 1e-9) + 0.5));
}

struct Options {
  int rounds = 7;
  unsigned threads = 1;
  double min_time = 0.5;
  std::vector<std::string> paths;
};

int usage() {
  std::fprintf(stderr, "usage: opentype_bench [--rounds N] [--threads N] [--min-time SECONDS] [FONT_FOLDER_OR_FILE ...]\n");
  return 2;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool named = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--rounds" || a == "--threads" || a == "--min-time") {
      const char* v = value();
      if (!v) return usage();
      if (a == "--rounds") o.rounds = std::max(1, std::atoi(v));
      if (a == "--threads") o.threads = unsigned(std::max(1, std::atoi(v)));
      if (a == "--min-time") o.min_time = std::max(0.01, std::atof(v));
    } else if (a == "-h" || a == "--help" || (!a.empty() && a[0] == '-')) {
      return usage();
    } else {
      named = true;
      for (auto& f : files_of(a)) o.paths.push_back(f);
    }
  }
  if (o.paths.empty()) {
    if (named) {
      std::fprintf(stderr, "opentype_bench: no font files found\n");
      return 1;
    }
    o.paths = package_files();
    if (o.paths.empty()) {
      std::fprintf(stderr, "opentype_bench: none of the packaged font sets is installed; name a folder\n");
      return 1;
    }
  }

  Corpus corpus = load_corpus(o.paths);
  std::vector<std::size_t> groups[kGroups];
  std::uint64_t glyphs[kGroups + 1] = {};  // the last one: the whole corpus
  for (std::size_t i = 0; i < corpus.faces.size(); ++i) {
    groups[corpus.faces[i].group].push_back(i);
    glyphs[corpus.faces[i].group] += corpus.faces[i].glyphs;
    glyphs[kGroups] += corpus.faces[i].glyphs;
  }
  auto name_of = [](int g) { return g == kGroups ? "all" : kGroupNames[g]; };

  Ours ours(corpus);
  FreeType freetype(corpus, o.threads);
  std::printf("%zu files, %zu faces, %u thread(s), %d rounds, about %.2f s per measurement\n", corpus.files.size(),
              corpus.faces.size(), o.threads, o.rounds, o.min_time);
  struct Plan {
    int g;
    int ours_passes, ft_passes;
  };
  std::vector<Plan> plans;
  for (int g = 0; g < kGroups; ++g) {
    if (groups[g].empty()) continue;
    std::size_t files = 0;
    for (std::size_t i = 0; i < groups[g].size(); ++i)
      files += i == 0 || corpus.faces[groups[g][i]].file != corpus.faces[groups[g][i - 1]].file;
    // One warm-up pass of each: it sizes the measurements, and the glyphs with an
    // outline show that both engines do the same work.
    Rate a = measure(ours, groups[g], o.threads, 1), b = measure(freetype, groups[g], o.threads, 1);
    std::printf("group %-10s %5zu files %6zu faces %10llu glyphs, with an outline: ours %llu, freetype %llu\n",
                name_of(g), files, groups[g].size(), static_cast<unsigned long long>(glyphs[g]),
                static_cast<unsigned long long>(a.counts.drawn), static_cast<unsigned long long>(b.counts.drawn));
    plans.push_back({g, passes_for(a, o.min_time), passes_for(b, o.min_time)});
  }
  std::fflush(stdout);

  // Per group and the whole corpus (its rate from the sums of the groups' glyphs and times).
  std::vector<std::vector<double>> ratios(kGroups + 1);
  for (int r = 1; r <= o.rounds; ++r) {
    bool ours_first = r % 2 == 1;
    double total_glyphs = 0, total_seconds[2] = {0, 0};
    for (const auto& p : plans) {
      double rate[2];
      std::string load[2];
      for (int k = 0; k < 2; ++k) {
        bool is_ours = (k == 0) == ours_first;
        int slot = is_ours ? 0 : 1;
        Rate m = measure(is_ours ? static_cast<Engine&>(ours) : static_cast<Engine&>(freetype), groups[p.g],
                         o.threads, is_ours ? p.ours_passes : p.ft_passes);
        load[slot] = load_average();
        rate[slot] = m.per_second();
        total_seconds[slot] += double(glyphs[p.g]) / rate[slot];
      }
      total_glyphs += double(glyphs[p.g]);
      double ratio = rate[0] / rate[1];
      ratios[p.g].push_back(ratio);
      std::printf("round %2d %-10s ours %11.0f glyphs/s [load %s]  freetype %11.0f glyphs/s [load %s]  ratio %.2f%s\n",
                  r, name_of(p.g), rate[0], load[0].c_str(), rate[1], load[1].c_str(), ratio,
                  ours_first ? "" : "  (freetype first)");
      std::fflush(stdout);
    }
    double a = total_glyphs / total_seconds[0], b = total_glyphs / total_seconds[1];
    ratios[kGroups].push_back(a / b);
    std::printf("round %2d %-10s ours %11.0f glyphs/s  freetype %11.0f glyphs/s  ratio %.2f\n", r, name_of(kGroups), a,
                b, a / b);
  }
  std::printf("ratio ours/freetype over %d rounds: median (min..max)\n", o.rounds);
  for (int g = 0; g <= kGroups; ++g) {
    const auto& v = ratios[g];
    if (v.empty()) continue;
    std::printf("  %-10s %.2f (%.2f..%.2f)\n", name_of(g), median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  }
  return 0;
}
