#pragma once
// A small multi-producer, multi-consumer broadcast channel on the runtime.
//
// Every receiver gets every value sent after it subscribed, in send order. Each
// receiver keeps at most `capacity` unread values; a send that finds it full
// drops that receiver's oldest value, and its next receive reports how many it
// lost (Lagged) before it goes on with the oldest value it still holds. A send
// that reaches no live receiver fails and hands the value back; callers that
// broadcast to whoever listens ignore that failure. When every sender copy is
// gone, a receiver drains what it holds and then gets Closed.
//
// Senders and receivers may be used from any thread; one receiver serves one
// waiting task at a time. Like everything on the runtime, a receiver that has
// waited is used only while its Runtime lives.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/runtime/runtime.hpp"

namespace zyr::core {

namespace detail {

// A wake-up with room for one pending notification: a notify that comes before
// the wait is kept, several notifies before one wait count once. An abort of
// the waiting task ends the wait by the runtime's cancellation exception.
class Wakeup final {
 public:
  explicit Wakeup(runtime::Executor executor);
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // From any thread; never blocks.
  void notify();
  runtime::Task<void> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What one receiver has not read yet.
template <typename T>
struct BroadcastSlot {
  std::deque<T> pending;
  std::uint64_t skipped = 0;
  std::shared_ptr<Wakeup> wakeup;  // made by the receiver's first wait
};

template <typename T>
struct BroadcastChannel {
  explicit BroadcastChannel(std::size_t cap) : capacity(cap < 1 ? 1 : cap) {}
  std::mutex mutex;  // guards everything below and every slot's contents
  const std::size_t capacity;
  bool closed = false;
  std::vector<std::weak_ptr<BroadcastSlot<T>>> slots;
};

}  // namespace detail

// Why a receive returned no value.
struct RecvError {
  enum class Kind { Closed, Lagged };
  Kind kind = Kind::Closed;
  std::uint64_t skipped = 0;  // Lagged: values dropped since the last receive

  // "channel closed", or "lagged: {skipped} skipped".
  std::string display() const {
    switch (kind) {
      case Kind::Closed:
        return "channel closed";
      case Kind::Lagged:
        return "lagged: " + std::to_string(skipped) + " skipped";
    }
    return {};
  }
};

template <typename T>
class BroadcastReceiver;

// The sending side; copies share one channel. `T` must be copyable.
template <typename T>
class BroadcastSender final {
 public:
  // A capacity below 1 counts as 1.
  explicit BroadcastSender(std::size_t capacity);

  // The number of receivers the value was queued for, or the value itself
  // when no receiver is alive.
  [[nodiscard]] std::expected<std::size_t, T> send(T value) const;

  // A receiver that gets every value sent from now on.
  BroadcastReceiver<T> subscribe() const;

  std::size_t receiver_count() const;

 private:
  // Shared by the sender copies only: its end closes the channel.
  struct Core {
    std::shared_ptr<detail::BroadcastChannel<T>> channel;
    ~Core();
  };
  std::shared_ptr<Core> core_;
};

template <typename T>
class BroadcastReceiver final {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastChannel<T>> channel,
                    std::shared_ptr<detail::BroadcastSlot<T>> slot)
      : channel_(std::move(channel)), slot_(std::move(slot)) {}
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

  // Suspends until a value is there, the receiver lagged, or the channel closed.
  [[nodiscard]] runtime::Task<std::expected<T, RecvError>> recv();
  // Without suspending: absent while nothing is pending and the channel is open.
  std::optional<std::expected<T, RecvError>> try_recv();

 private:
  // Caller holds the channel's mutex.
  std::optional<std::expected<T, RecvError>> take_locked();

  std::shared_ptr<detail::BroadcastChannel<T>> channel_;
  std::shared_ptr<detail::BroadcastSlot<T>> slot_;
};

}  // namespace zyr::core

#include "core/broadcast_impl.hpp"  // template bodies
