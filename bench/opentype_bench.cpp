// Draws every glyph of every face of the packaged font corpus with the table
// reader and with FreeType (unhinted, unscaled, decomposed into a no-op sink)
// in the same run, and prints glyphs per second of both and their ratio.
#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "font-parser/opentype/face.hpp"
#include "font-parser/opentype/outline.hpp"

namespace {

using namespace fontdock::opentype;

struct Package {
  const char* name;
  const char* dir;
};
const Package kPackages[] = {{"dejavu", "/usr/share/fonts/truetype/dejavu"},
                             {"inter", "/usr/share/fonts/truetype/inter-vf"},
                             {"cantarell", "/usr/share/fonts/opentype/cantarell"},
                             {"noto-cjk", "/usr/share/fonts/opentype/noto"}};

struct Corpus {
  std::vector<std::vector<std::uint8_t>> files;  // per package, all files
  std::map<std::string, std::vector<std::size_t>> by_package;
};

Corpus& corpus() {
  static Corpus c = [] {
    Corpus c;
    for (const auto& p : kPackages) {
      std::vector<std::string> paths;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(p.dir, ec)) paths.push_back(e.path().string());
      std::sort(paths.begin(), paths.end());
      for (const auto& path : paths) {
        std::ifstream in(path, std::ios::binary);
        c.files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        c.by_package[p.name].push_back(c.files.size() - 1);
      }
    }
    return c;
  }();
  return c;
}

class NullSink final : public OutlineSink {
 public:
  void begin_contour(float x, float y) override { benchmark::DoNotOptimize(x + y); }
  void add_line(float x, float y) override { benchmark::DoNotOptimize(x + y); }
  void add_quadratic(float, float, float x, float y) override { benchmark::DoNotOptimize(x + y); }
  void add_cubic(float, float, float, float, float x, float y) override { benchmark::DoNotOptimize(x + y); }
  void close_contour() override {}
};

std::vector<FontFace> our_faces(const std::string& package) {
  std::vector<FontFace> faces;
  for (std::size_t i : corpus().by_package[package])
    for (std::uint32_t index = 0;; ++index) {
      auto f = load_face(corpus().files[i], index);
      if (!f) break;
      faces.push_back(*f);
    }
  return faces;
}

void BM_Reader(benchmark::State& state, std::string package) {
  auto faces = our_faces(package);
  std::int64_t glyphs = 0;
  NullSink sink;
  for (auto _ : state) {
    for (const auto& face : faces)
      for (std::uint32_t g = 0; g < face.num_glyphs; ++g) {
        auto box = draw_glyph_outline(face, std::uint16_t(g), sink);
        benchmark::DoNotOptimize(box);
        ++glyphs;
      }
  }
  state.SetItemsProcessed(glyphs);
}

int ft_move(const FT_Vector* p, void*) { return benchmark::DoNotOptimize(p->x), 0; }
int ft_line(const FT_Vector* p, void*) { return benchmark::DoNotOptimize(p->x), 0; }
int ft_conic(const FT_Vector*, const FT_Vector* p, void*) { return benchmark::DoNotOptimize(p->x), 0; }
int ft_cubic(const FT_Vector*, const FT_Vector*, const FT_Vector* p, void*) {
  return benchmark::DoNotOptimize(p->x), 0;
}

void BM_FreeType(benchmark::State& state, std::string package) {
  FT_Library lib;
  FT_Init_FreeType(&lib);
  std::vector<FT_Face> faces;
  for (std::size_t i : corpus().by_package[package]) {
    const auto& bytes = corpus().files[i];
    for (FT_Long index = 0;; ++index) {
      FT_Face face;
      if (FT_New_Memory_Face(lib, bytes.data(), FT_Long(bytes.size()), index, &face)) break;
      faces.push_back(face);
      if (index + 1 >= face->num_faces) break;
    }
  }
  FT_Outline_Funcs funcs{ft_move, ft_line, ft_conic, ft_cubic, 0, 0};
  std::int64_t glyphs = 0;
  for (auto _ : state) {
    for (FT_Face face : faces)
      for (FT_Long g = 0; g < face->num_glyphs; ++g) {
        if (FT_Load_Glyph(face, FT_UInt(g), FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) == 0 &&
            face->glyph->format == FT_GLYPH_FORMAT_OUTLINE)
          FT_Outline_Decompose(&face->glyph->outline, &funcs, nullptr);
        ++glyphs;
      }
  }
  state.SetItemsProcessed(glyphs);
  for (FT_Face f : faces) FT_Done_Face(f);
  FT_Done_FreeType(lib);
}

// Keeps the glyph rates of both engines to print their ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      std::string name = r.benchmark_name();
      double glyphs = it->second.value * r.real_accumulated_time / double(r.iterations);
      auto& t = name.rfind("BM_Reader", 0) == 0 ? reader_ : freetype_;
      t.glyphs += glyphs;
      t.seconds += r.real_accumulated_time / double(r.iterations);
      rates_[name] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& p : kPackages) {
      std::string pkg = p.name;
      double a = rates_["BM_Reader/" + pkg], b = rates_["BM_FreeType/" + pkg];
      if (a > 0 && b > 0)
        std::printf("%-10s reader %12.0f glyphs/s  freetype %12.0f glyphs/s  ratio %.2f\n", p.name, a, b, a / b);
    }
    if (reader_.seconds > 0 && freetype_.seconds > 0) {
      double a = reader_.glyphs / reader_.seconds, b = freetype_.glyphs / freetype_.seconds;
      std::printf("%-10s reader %12.0f glyphs/s  freetype %12.0f glyphs/s  ratio %.2f\n", "all", a, b, a / b);
    }
  }

 private:
  struct Total {
    double glyphs = 0, seconds = 0;
  };
  Total reader_, freetype_;
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& p : kPackages) {
    benchmark::RegisterBenchmark((std::string("BM_Reader/") + p.name).c_str(), BM_Reader, std::string(p.name))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_FreeType/") + p.name).c_str(), BM_FreeType, std::string(p.name))
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
