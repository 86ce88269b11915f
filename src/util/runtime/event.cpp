#include "util/runtime/event.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace zyr::runtime::detail {

// A thread-safe channel with room for one message, so a set() that comes before
// the receive starts is not lost. Its pending receive is an Asio operation: the
// io_context destroys it (and the waiting frame) on shutdown, and it supports
// per-operation cancellation, which is how an abort ends the wait.
struct Event::Waiter {
  explicit Waiter(const Executor& executor) : channel(executor, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

void Event::set() {
  std::vector<std::weak_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (set_) return;
    set_ = true;
    waiters.swap(waiters_);
  }
  for (const auto& weak : waiters) {
    if (auto waiter = weak.lock()) waiter->channel.try_send(boost::system::error_code{});
  }
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

Task<void> Event::wait() {
  const Executor executor = co_await boost::asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  bool already_set = false;
  {
    std::lock_guard lock(mutex_);
    already_set = set_;
    if (!already_set) {
      std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
      waiters_.push_back(waiter);
    }
  }
  if (already_set) co_return;
  co_await waiter->channel.async_receive(boost::asio::use_awaitable);
}

}  // namespace zyr::runtime::detail
