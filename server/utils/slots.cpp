#include "server/utils/slots.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace fontdock::utils {

namespace asio = boost::asio;

// A taken place is a message in a channel of `count` places: a sender that
// finds it full waits in line until a receive makes room.
struct Slots::Queue {
  explicit Queue(std::size_t count) : channel(asio::system_executor(), count) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Slots::Slots(std::size_t count)
    : queue_(std::make_unique<Queue>(std::max<std::size_t>(count, 1))), count_(std::max<std::size_t>(count, 1)) {}

Slots::~Slots() = default;

asio::awaitable<SlotHold> Slots::take() {
  co_await queue_->channel.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return SlotHold(this);
}

void Slots::give_back() { queue_->channel.try_receive([](boost::system::error_code) {}); }

void SlotHold::release() {
  if (auto* owner = std::exchange(owner_, nullptr)) owner->give_back();
}

}  // namespace fontdock::utils
