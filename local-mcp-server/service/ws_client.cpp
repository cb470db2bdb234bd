#include "service/ws_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace mcpbridge {

asio::awaitable<void> sendMessage(std::shared_ptr<Client> c, std::string text) {
  // A closed queue drops the text: the page is gone.
  co_await c->SendChan.push(std::move(text));
}

void queueMessage(const std::shared_ptr<Client>& c, std::string text) {
  if (c->SendChan.tryPush(text)) return;
  asio::co_spawn(c->SendChan.executor(), sendMessage(c, std::move(text)), asio::detached);
}

}  // namespace mcpbridge
