#include "server/context/fonts_local.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "server/config/config.hpp"
#include "server/context/parse_pool.hpp"
#include "server/utils/blocking.hpp"
#include "server/utils/env.hpp"
#include "server/utils/get_font_dirs.hpp"
#include "server/utils/json_out.hpp"
#include "server/utils/json_reader.hpp"
#include "server/utils/text.hpp"
#include "server/utils/logging.hpp"
#include "server/utils/mapped_file.hpp"
#include "server/utils/user_file.hpp"

namespace fontdock::context {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "vellox_service_core::server::context::font_state";
constexpr std::size_t kChunkSize = 50;

struct ChunkOutcome {
  std::vector<BuildResult> results;
  std::optional<std::string> failure;
};

// A file to read, with its size for dealing the work out.
struct Unresolved {
  std::string path;
  std::uint64_t size = 0;
};

// Steps that run before the lock: what the stored file and the folders say.
struct Survey {
  FontsLocalMap kept;
  std::vector<Unresolved> unresolved;
};

// The font files of every font folder.
std::unordered_set<std::string> find_local_font_files(const config::Config& config) {
  std::vector<std::string> custom;
  for (const auto& c : config.custom_paths) custom.push_back(c.path);
  std::vector<std::string> folders;
  for (auto& group : utils::get_font_directories(custom))
    folders.insert(folders.end(), group.folders.begin(), group.folders.end());
  return utils::get_font_paths(folders);
}

Survey survey(config::Config& config) {
  const std::string catalogue = utils::FONT_INFO_JSON->native();
  FontsLocalMap loaded;
  const auto stored = utils::look_at_user_file(catalogue);
  if (!stored.absent) {
    std::string why = stored.problem;
    if (why.empty() && config.cache_version == kCatalogueVersion) {
      // Parsed straight from the page cache: no copy, and no fresh pages
      // to fault in for one.
      auto file = utils::MappedFile::open(catalogue, &why);
      std::string_view bytes;
      if (file) bytes = {reinterpret_cast<const char*>(file->bytes().data()), file->bytes().size()};
      auto parsed = file ? parse_font_info_json(bytes, &why) : std::nullopt;
      // A file cut short under the parser was not read.
      if (file && file->damaged()) why = "it was cut short while it was read";
      else if (parsed) loaded = std::move(*parsed);
    } else if (why.empty()) {
      log_info(kTarget,
                "[initial_fonts_local] Old version: {}, new version: {} mismatch, regenerating fontInfo.json",
                config.cache_version, kCatalogueVersion);
      config.cache_version = std::string(kCatalogueVersion);
      save_config(config);
    }
    if (!why.empty())
      utils::keep_unread(kTarget, "initial_fonts_local", catalogue, why, utils::Unread::beside,
                         {.moved = "the catalogue is read from the font files",
                          .stays = "the catalogue is read from the font files, and not stored"});
  }
  log_info(kTarget, "[initial_fonts_local] Number of fonts in fontInfo.json: {}", loaded.size());

  auto found = find_local_font_files(config);
  log_info(kTarget, "[initial_fonts_local] Number of local fonts: {}", found.size());

  std::unordered_set<utils::PathKey> found_keys(found.begin(), found.end());
  Survey out;
  for (auto& [key, record] : loaded)
    if (found_keys.count(key)) out.kept.emplace(key, std::move(record));
  log_info(kTarget, "[initial_fonts_local] Updated number of fonts in fontInfo.json: {}", out.kept.size());

  for (const auto& path : found) {
    auto it = out.kept.find(utils::PathKey(path));
    if (it == out.kept.end()) {
      // The size only orders the reading; a file that cannot be examined
      // fails when it is read.
      struct stat fs;
      out.unresolved.push_back({path, ::stat(path.c_str(), &fs) == 0 ? static_cast<std::uint64_t>(fs.st_size) : 0});
      continue;
    }
    auto meta = utils::get_file_metadata(path);
    if (auto* m = std::get_if<utils::FileMetadata>(&meta)) {
      auto& r = it->second;
      if (m->size != r.size || m->modified != r.modified || m->created != r.created)
        out.unresolved.push_back({path, m->size});
      // The stored record knows neither the status change time nor the
      // file's identity: from now on they are these.
      r.changed = m->changed;
      r.device = m->device;
      r.inode = m->inode;
    }
  }
  return out;
}

// The chunks of 50 paths, in list order, decide how the results are merged
// and which results a failing chunk takes with it. The reading is not tied to
// them: every pool thread takes the next file of one queue, largest first, so
// that the big collections are spread over the threads and the small files
// fill the gaps, whichever chunk they belong to.
struct Reading {
  explicit Reading(std::vector<Unresolved> files) : results(files.size()), chunk_failures(chunk_count(files.size())) {
    order.resize(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });
    paths.reserve(files.size());
    for (auto& f : files) paths.push_back(std::move(f.path));
  }
  static std::size_t chunk_count(std::size_t n) { return (n + kChunkSize - 1) / kChunkSize; }

  // Reads files until the queue is empty; true for the thread that read the last one.
  bool work() {
    std::size_t done = 0;
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < order.size(); ++done) {
      const std::size_t i = order[k];
      try {
        results[i] = utils::build_font_info(paths[i]);
      } catch (const std::exception& e) {
        fail(i, fmt::format("chunk task {} panicked: {}", i / kChunkSize, e.what()));
      } catch (...) {
        fail(i, fmt::format("chunk task {} panicked", i / kChunkSize));
      }
    }
    return done > 0 && finished.fetch_add(done, std::memory_order_acq_rel) + done == order.size();
  }

  // The start-up drops the whole chunk; a reading of single files, the file.
  void fail(std::size_t i, std::string text) {
    results[i] = text;
    std::lock_guard lock(failure_mutex);
    if (!chunk_failures[i / kChunkSize]) chunk_failures[i / kChunkSize] = std::move(text);
  }

  std::vector<ChunkOutcome> outcomes() {
    std::vector<ChunkOutcome> out(chunk_failures.size());
    for (std::size_t c = 0; c < out.size(); ++c) {
      if ((out[c].failure = std::move(chunk_failures[c]))) continue;
      const std::size_t end = std::min(results.size(), (c + 1) * kChunkSize);
      out[c].results.reserve(end - c * kChunkSize);
      for (std::size_t i = c * kChunkSize; i < end; ++i) out[c].results.push_back(std::move(results[i]));
    }
    return out;
  }

  std::vector<std::string> paths;    // list order
  std::vector<std::size_t> order;    // reading order: indices into paths
  std::vector<BuildResult> results;  // list order
  std::vector<std::optional<std::string>> chunk_failures;
  std::mutex failure_mutex;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
};

// Reads every file on the parse pool; done once all are read.
asio::awaitable<std::shared_ptr<Reading>> read_all(std::vector<Unresolved> files) {
  auto reading = std::make_shared<Reading>(std::move(files));
  if (reading->paths.empty()) co_return reading;
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
  const std::size_t workers = std::min(parse_pool_threads(), reading->paths.size());
  for (std::size_t w = 0; w < workers; ++w)
    asio::post(parse_pool(), [reading, done] {
      if (reading->work()) done->try_send(boost::system::error_code{});
    });
  co_await done->async_receive(asio::use_awaitable);
  co_return reading;
}

// The chunks' outcomes in list order.
asio::awaitable<std::vector<ChunkOutcome>> read_chunks(std::vector<Unresolved> files) {
  if (files.empty()) co_return std::vector<ChunkOutcome>{};
  auto reading = co_await read_all(std::move(files));
  co_return reading->outcomes();
}

}  // namespace

asio::awaitable<std::vector<BuildResult>> read_font_files(std::vector<std::string> paths) {
  std::vector<Unresolved> files;
  files.reserve(paths.size());
  for (auto& p : paths) files.push_back({std::move(p), 0});
  auto reading = co_await read_all(std::move(files));
  co_return std::move(reading->results);
}

utils::JsonError serialize_fonts_local(const FontsLocalMap& map, std::string& out) {
  out += '{';
  bool first = true;
  for (const auto& [key, record] : map) {
    if (!first) out += ',';
    first = false;
    if (!utils::is_valid_utf8(key.text())) return std::string("path contains invalid UTF-8 characters");
    json::append_json_string(out, key.text());
    out += ':';
    if (auto err = utils::serialize_font_info(record, out)) return err;
  }
  out += '}';
  return std::nullopt;
}

void save_fonts_local(const FontsLocalMap& map) {
  std::string text;
  // A stored face takes some 700 bytes: one buffer, grown rarely if at all.
  std::size_t faces = 0;
  for (const auto& [key, record] : map) faces += record.info.size() + 1;
  text.reserve(faces * 1024);
  if (auto err = serialize_fonts_local(map, text)) {
    log_error(kTarget, "[save_fonts_local] Error serializing data: {}", *err);
    text = "{}";
  }
  // Not waited for on the disk: the file is a cache, and a crash that loses
  // it or leaves it cut short only costs the next start a full scan. Waiting
  // took longer than the rest of an unchanged start.
  const std::string& file = utils::FONT_INFO_JSON->native();
  if (utils::held(file))
    log_info(kTarget, "[save_fonts_local] fontInfo.json not saved: it could not be read at start");
  else if (auto error = utils::write_user_file(file, text, false))
    log_error(kTarget, "[save_fonts_local] Failed to save fontInfo.json to local file: {}", *error);
  else
    log_info(kTarget, "[save_fonts_local] fontInfo.json saved to local file successfully");
}

void save_config(const config::Config& config) {
  // The user's file that the start could not read stays as it is.
  if (utils::held(utils::CONFIG_JSON->native())) return;
  try {
    config::write_config_file(config, utils::CONFIG_JSON.get());
  } catch (const std::exception& e) {
    log_error(kTarget, "[save_config] save config failed {}", e.what());
  }
}

std::optional<FontsLocalMap> parse_font_info_json(std::string_view text, std::string* error) {
  auto stored = json::try_parse<std::unordered_map<utils::PathKey, utils::StoredFontInfo>>(text, error);
  if (!stored) return std::nullopt;
  FontsLocalMap out;
  out.reserve(stored->size());
  for (auto& [key, record] : *stored) out.emplace(key, std::move(record).to_font_info());
  return out;
}

asio::awaitable<void> initial_fonts_local(config::Config config, SharedFontsLocalMap map,
                                          std::optional<utils::WriteGuard<FontsLocalMap>> early) {
  if (!early) early.emplace(co_await map->write());
  auto& guard = *early;
  // The survey and the save are plain file work: the blocking pool takes
  // them, and the parse pool's threads start only when there is something to
  // parse, which an unchanged start never has.
  auto look = [&config] { return survey(config); };
  Survey found = co_await utils::spawn_blocking(look);

  for (auto& [key, record] : found.kept) guard->insert_or_assign(key, std::move(record));
  log_info(kTarget, "[initial_fonts_local] unresolved_font_paths length {}", found.unresolved.size());

  auto outcomes = co_await read_chunks(std::move(found.unresolved));
  for (auto& outcome : outcomes) {
    if (outcome.failure) {
      log_error(kTarget, "[initial_fonts_local] Failed to get font information: {}", *outcome.failure);
      continue;
    }
    for (auto& result : outcome.results) {
      if (auto* err = std::get_if<std::string>(&result)) {
        log_error(kTarget, "[initial_fonts_local] Failed to get font information: {}", *err);
        continue;
      }
      auto& info = std::get<utils::FontInfo>(result);
      utils::PathKey key(info.font_path);
      guard->insert_or_assign(std::move(key), std::move(info));
    }
  }
  // Written straight from the map: the write lock keeps it as it is meanwhile,
  // and the handle keeps it alive should this task be torn down first.
  auto save = [map, &catalogue = *guard] { save_fonts_local(catalogue); };
  co_await utils::spawn_blocking(std::move(save));
}

void start_initial_fonts_local(const boost::asio::any_io_executor& ex, config::Config config,
                               SharedFontsLocalMap map) {
  auto early = map->try_write();
  asio::co_spawn(ex, initial_fonts_local(std::move(config), map, std::move(early)), asio::detached);
}

}  // namespace fontdock::context
