// build_font_infos over a list of font files on one thread, 50 paths per
// call. Prints files/s and faces/s.
// Usage: build_font_infos_bench LIST_FILE [ROUNDS]; ROOT_PATH names the data
// root whose pathSvg receives the previews.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "server/utils/get_font_info.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LIST_FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> files;
  std::ifstream list(argv[1]);
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) files.push_back(line);
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 1;

  std::size_t faces = 0, errors = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < files.size(); i += 50) {
      std::vector<std::string> chunk(files.begin() + i, files.begin() + std::min(files.size(), i + 50));
      for (const auto& result : fontdock::utils::build_font_infos(std::move(chunk))) {
        if (auto* info = std::get_if<fontdock::utils::FontInfo>(&result))
          faces += info->info.size();
        else
          ++errors;
      }
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double n = static_cast<double>(files.size()) * rounds;
  std::printf("files %zu rounds %d faces %zu errors %zu seconds %.3f files/s %.1f faces/s %.1f\n", files.size(),
              rounds, faces / rounds, errors, secs, n / secs, static_cast<double>(faces) / secs);
  return 0;
}
