#include "service/ws_client.hpp"

namespace mcpbridge {

asio::awaitable<void> sendMessage(std::shared_ptr<Client> c, std::string text) {
  // A closed queue drops the text: the page is gone.
  co_await c->SendChan.push(std::move(text));
}

}  // namespace mcpbridge
