// Reading a catalogue-sized stored file, the cost of the lock when free and the
// round trip through the blocking pool.
#include "server/utils/blocking.hpp"
#include "server/utils/json_reader.hpp"
#include "server/utils/rw_lock.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <unordered_map>

namespace asio = boost::asio;
namespace json = fontdock::json;

namespace {

// One face of a font file. The JSON keys come from Record<Face> below, not from these member
// names, so a new member is not read until it is listed there.
struct Face {
  std::string path, postscript_name, used_post_script_name;
  float width = 0, weight = 0;
  std::string style, family, localized_family, localized_style;
  bool italic = false, monospace = false;
  std::string cover_url;
  bool is_variable = false, is_system = false;
};

// One catalogue entry, keyed by its path in the map that the benchmark parses. The two times are
// stored as objects with seconds and nanoseconds.
struct File {
  std::string file_type;
  std::uint64_t size = 0;
  json::SystemTime created, modified;
  std::string font_path, tag;
  std::vector<Face> info;
};

}  // namespace

// A specialization has to stand in a namespace enclosing the template, which is why the anonymous
// namespace is closed around these two. Both must come before the first parse that uses them.
template <>
struct fontdock::json::Record<Face> {
  static constexpr std::string_view name = "FontDetails";
  // Pairs each key with the member it fills, in the order in which catalogue() writes the keys.
  static constexpr auto fields = std::make_tuple(
      json::field("path", &Face::path), json::field("postscript_name", &Face::postscript_name),
      json::field("used_post_script_name", &Face::used_post_script_name), json::field("width", &Face::width),
      json::field("weight", &Face::weight), json::field("style", &Face::style), json::field("family", &Face::family),
      json::field("localized_family", &Face::localized_family),
      json::field("localized_style", &Face::localized_style), json::field("italic", &Face::italic),
      json::field("monospace", &Face::monospace), json::field("cover_url", &Face::cover_url),
      json::field("is_variable", &Face::is_variable), json::field("is_system", &Face::is_system));
};

// The info field nests Face, so reading a File depends on the record above as well.
template <>
struct fontdock::json::Record<File> {
  static constexpr std::string_view name = "FontInfo";
  static constexpr auto fields = std::make_tuple(
      json::field("file_type", &File::file_type), json::field("size", &File::size),
      json::field("created", &File::created), json::field("modified", &File::modified),
      json::field("font_path", &File::font_path), json::field("tag", &File::tag), json::field("info", &File::info));
};

namespace {

// A stored catalogue of n files with two faces each, as the service writes it.
std::string catalogue(int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) {
    std::string path = fmt::format("/Library/Fonts/Family{}.ttc", i);
    // Doubled braces are literal braces to fmt; {0} is the path and {1} the index, so i = 3 gives
    // "Family3-Regular".
    std::string face = fmt::format(
        R"({{"path":"{0}","postscript_name":"Family{1}-Regular","used_post_script_name":"Family{1}-Regular,Family{1}",)"
        R"("width":5.0,"weight":400.0,"style":"Regular","family":"Family {1}","localized_family":"家族 {1}",)"
        R"("localized_style":"常规","italic":false,"monospace":false,"cover_url":"/r/pathSvg/a{1}.svg?style=/r/pathSvg/b{1}.svg",)"
        R"("is_variable":false,"is_system":true}})",
        path, i);
    // The first placeholder is the separator, empty for the first entry, so n = 0 yields a plain
    // {}. The path serves as key and as font_path, and the same face text is written twice.
    out += fmt::format(
        R"({}"{}":{{"file_type":"file","size":123456,"created":{{"secs_since_epoch":1700000000,"nanos_since_epoch":5}},)"
        R"("modified":{{"secs_since_epoch":1700000001,"nanos_since_epoch":6}},"font_path":"{}","tag":"system","info":[{},{}]}})",
        i ? "," : "", path, path, face, face);
  }
  return out + "}";
}

void BM_ReadStoredCatalogue(benchmark::State& state) {
  // Built once outside the loop, so only parsing is timed, together with the destruction of each
  // iteration's map.
  std::string text = catalogue(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto m = json::parse<std::unordered_map<std::string, File>>(text);
    // Keeps the compiler from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(m);
  }
  // Total bytes over all iterations, from which the library derives the throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["files"] = static_cast<double>(state.range(0));
}
// 100 and 5000 files, which is 200 and 10000 faces.
BENCHMARK(BM_ReadStoredCatalogue)->Arg(100)->Arg(5000)->Unit(benchmark::kMillisecond);

// A single coroutine at a time uses the lock, so neither acquisition has to wait. The time
// includes spawning the coroutine and running the context.
void BM_FreeLockReadThenWrite(benchmark::State& state) {
  asio::io_context io;
  fontdock::utils::RwLock<int> lock(0);
  int n = 0;
  for (auto _ : state) {
    // Each guard has its own block, so the read guard is destroyed before the write lock is
    // requested.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          { auto g = co_await lock.read(); n += *g; }
          { auto g = co_await lock.write(); ++*g; }
        },
        asio::detached);
    io.run();
    // run() leaves the context stopped once it is out of work; without restart() the next run()
    // would return at once.
    io.restart();
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(BM_FreeLockReadThenWrite);

// The job only returns 1, so the time is that of the hop to the pool and back, plus the spawn and
// the run of the context.
void BM_BlockingHopRoundTrip(benchmark::State& state) {
  asio::io_context io;
  int sum = 0;
  for (auto _ : state) {
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { sum += co_await fontdock::utils::spawn_blocking([] { return 1; }); },
        asio::detached);
    io.run();
    io.restart();
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_BlockingHopRoundTrip);

}  // namespace

BENCHMARK_MAIN();
