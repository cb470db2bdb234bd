#include "server/context/mod.hpp"

#include "server/config/config.hpp"
#include "server/context/event_processing.hpp"
#include "server/context/font_state.hpp"
#include "server/context/watcher_directories.hpp"
#include "server/utils/atomic_file.hpp"
#include "server/utils/debug_form.hpp"
#include "server/utils/env.hpp"
#include "server/utils/get_font_dirs.hpp"
#include "server/utils/logging.hpp"

#include <filesystem>

namespace fontdock::context {

namespace {
constexpr std::string_view kTarget = "vellox_service_core::server::context";

void warn_unwatched(const std::vector<std::string>& failed) {
  if (!failed.empty())
    log_warn(kTarget,
             "[initial_watcher_directories] These directories were not successfully watched, possibly because they "
             "were not created: {}",
             utils::dbg(failed));
}

// Where our writes put temporaries, and in which name forms: uploads and
// previews in their own folders; a rewrite beside the file it replaces, or
// beside the file that its links end at. Earlier versions wrote beside the
// link itself, under the file's own name.
std::vector<utils::TempFolder> temp_folders(const WhiteList& list) {
  std::vector<utils::TempFolder> folders = {
      {.path = utils::CACHE_FONTS_DIR.get(), .current = true, .uploads = true, .rewritten = {}},
      {.path = utils::PATH_SVG_DIR.get(), .current = true, .previews = true, .rewritten = {}}};
  std::vector<std::filesystem::path> files = {utils::CONFIG_JSON.get(), utils::FONT_INFO_JSON.get(),
                                              utils::CACHE_FONT_ITEMS_JSON.get()};
  if (list.file_path) files.push_back(*list.file_path);
  for (const auto& file : files) {
    folders.push_back({.path = file.parent_path(), .current = true, .rewritten = {file.filename().native()}});
    std::error_code ec;
    auto target = utils::resolve_links(file, ec);
    if (!ec && target.parent_path() != file.parent_path())
      folders.push_back({.path = target.parent_path(), .current = true, .rewritten = {}});
  }
  return folders;
}

}  // namespace

std::shared_ptr<Context> Context::create(const boost::asio::any_io_executor& ex, const config::Config& config,
                                         utils::ExitSender exit_sender) {
  auto ctx = std::make_shared<Context>();
  auto white_list = WhiteList::load();
  // What a killed run left behind goes before anything of this run writes.
  utils::remove_temp_files(temp_folders(white_list));
  ctx->white_list = std::make_shared<utils::RwLock<WhiteList>>(std::move(white_list));
  ctx->font_state = FontState::create(ex, config);
  ctx->watcher_directories = new_watcher_directories(ex, ctx->font_state, std::move(exit_sender));

  // Not shared yet: registered without taking the lock.
  auto& watcher = ctx->watcher_directories->get_mut();
  std::vector<std::string> custom;
  for (const auto& c : config.custom_paths) custom.push_back(c.path);
  warn_unwatched(watcher.register_directories(utils::get_font_directories(custom)));
  warn_unwatched(watcher.register_directories({{"program", {utils::ROOT_PATH->native()}}}));
  return ctx;
}

}  // namespace fontdock::context
