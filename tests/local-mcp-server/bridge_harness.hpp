#pragma once
// The bridge's page endpoint and registry running in this process on their own thread,
// behind a minimal listener that applies the upgrade's access check.
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "service/common.hpp"

namespace mcpbridge::testing {

class BridgeHarness {
 public:
  BridgeHarness();  // Cfg as set by the caller beforehand (InitGlobals() first)
  ~BridgeHarness();
  unsigned short port() const { return port_; }

  // Runs f on the bridge's thread and returns its result.
  template <class F>
  auto call(F f) {
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto fut = task->get_future();
    asio::post(ioContext(), [task] { (*task)(); });
    return fut.get();
  }
  // Runs a coroutine on the bridge's thread and waits for its result.
  template <class T>
  T await(asio::awaitable<T> a) {
    return asio::co_spawn(ioContext(), std::move(a), asio::use_future).get();
  }

 private:
  unsigned short port_ = 0;
  std::thread thread_;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mcpbridge::testing
