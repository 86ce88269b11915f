#include "core/broadcast.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace zyr::core::detail {

// A thread-safe channel with room for one message: its pending receive is an
// Asio operation, so an abort of the waiting task cancels it and a runtime
// shutdown destroys it with the waiting frame.
struct Wakeup::Impl {
  explicit Impl(const runtime::Executor& executor) : channel(executor, 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

Wakeup::Wakeup(runtime::Executor executor) : impl_(std::make_unique<Impl>(executor)) {}

Wakeup::~Wakeup() = default;

void Wakeup::notify() {
  impl_->channel.try_send(boost::system::error_code{});
}

runtime::Task<void> Wakeup::wait() {
  co_await impl_->channel.async_receive(boost::asio::use_awaitable);
}

}  // namespace zyr::core::detail
