#include "server/context/mod.hpp"

#include "server/config/config.hpp"
#include "server/context/event_processing.hpp"
#include "server/context/font_state.hpp"
#include "server/context/watcher_directories.hpp"
#include "server/utils/debug_form.hpp"
#include "server/utils/env.hpp"
#include "server/utils/get_font_dirs.hpp"
#include "server/utils/logging.hpp"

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
}  // namespace

std::shared_ptr<Context> Context::create(const boost::asio::any_io_executor& ex, const config::Config& config,
                                         utils::ExitSender exit_sender) {
  auto ctx = std::make_shared<Context>();
  ctx->white_list = std::make_shared<utils::RwLock<WhiteList>>(WhiteList::load());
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
