#pragma once
// What must outlast its owner until the Runtime's execution context is
// destroyed.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/execution_context.hpp>

namespace zyr::runtime::detail {

// Released in the context's shutdown. The Runtime registers this service
// before any other of its own, and a context shuts its services down newest
// first: so after the services registered later (Asio's resolver among them)
// have joined the threads they started.
class KeptUntilEnd final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit KeptUntilEnd(boost::asio::execution_context& context) : service(context) {}

  void keep(std::shared_ptr<void> object) {
    const std::lock_guard lock(mutex_);
    kept_.push_back(std::move(object));
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<void>> released;
    {
      const std::lock_guard lock(mutex_);
      released.swap(kept_);
    }
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<void>> kept_;
};

}  // namespace zyr::runtime::detail
