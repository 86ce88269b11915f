#include <csignal>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "util/runtime/runtime.hpp"

namespace zyr::runtime {

struct ShutdownSignals::Impl {
  explicit Impl(const Executor& executor) : signals(executor) {
    boost::system::error_code ec;
    for (const int number : {SIGINT, SIGTERM}) {
      signals.add(number, ec);
      if (ec) {
        setup_error = ec.message();
        return;
      }
    }
  }
  boost::asio::signal_set signals;
  std::optional<std::string> setup_error;
};

ShutdownSignals::ShutdownSignals(Executor executor) : impl_(std::make_unique<Impl>(executor)) {}

ShutdownSignals::~ShutdownSignals() = default;

Task<std::expected<int, std::string>> ShutdownSignals::wait() {
  if (impl_->setup_error) co_return std::unexpected(*impl_->setup_error);
  auto [ec, number] = co_await impl_->signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // An abort ends the wait like any other suspension point: by throwing.
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(ec.message());
  co_return number;
}

Task<std::expected<int, std::string>> wait_for_shutdown_signal() {
  ShutdownSignals signals(co_await boost::asio::this_coro::executor);
  co_return co_await signals.wait();
}

}  // namespace zyr::runtime
