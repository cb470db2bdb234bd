#include "server/context/mod.hpp"

namespace fontdock::context {

std::shared_ptr<Context> Context::create(const config::Config&, utils::ExitSender exit_sender) {
  auto ctx = std::make_shared<Context>();
  ctx->white_list = std::make_shared<utils::RwLock<WhiteList>>(WhiteList::load());
  ctx->exit_sender = std::move(exit_sender);
  return ctx;
}

}  // namespace fontdock::context
