/*
 * Implements the sender and receiver on one channel guarded by one mutex: a send copies the value
 * into the slot of each live receiver, a receive takes from its own slot, and a Wakeup that the
 * slot makes on its first wait lets a send or close rouse a suspended receiver. Sender copies
 * share a Core whose destructor marks the channel closed and wakes waiting receivers. Receivers
 * hold the channel itself, so it outlives the senders until drained. The channel holds slots only
 * weakly, so a dropped receiver's slot disappears and the next send prunes it.
 */
#pragma once
// Template bodies of broadcast.hpp; include broadcast.hpp, not this file.

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "core/broadcast.hpp"

namespace zyr::core {

template <typename T>
BroadcastSender<T>::BroadcastSender(std::size_t capacity) : core_(std::make_shared<Core>()) {
  core_->channel = std::make_shared<detail::BroadcastChannel<T>>(capacity);
}

template <typename T>
BroadcastSender<T>::Core::~Core() {
  // The channel is null only when its allocation in the constructor threw after the Core was made.
  if (!channel) return;
  std::lock_guard lock(channel->mutex);
  channel->closed = true;
  for (const auto& weak : channel->slots) {
    // Only receivers that have waited have a wake-up; the others see closed on their next take.
    if (auto slot = weak.lock(); slot && slot->wakeup) slot->wakeup->notify();
  }
}

template <typename T>
[[nodiscard]] std::expected<std::size_t, T> BroadcastSender<T>::send(T value) const {
  auto& channel = *core_->channel;
  std::lock_guard lock(channel.mutex);
  // Pruning here keeps the list from growing as receivers are dropped; receiver_count only counts
  // and never prunes.
  std::erase_if(channel.slots, [](const auto& weak) { return weak.expired(); });
  std::size_t delivered = 0;
  for (const auto& weak : channel.slots) {
    auto slot = weak.lock();
    if (!slot) continue;
    // Example: with capacity 2, pending [a, b] and skipped 0, sending c drops a, so pending is [b,
    // c] and skipped is 1; the next receive reports Lagged with 1, then yields b.
    if (slot->pending.size() >= channel.capacity) {
      slot->pending.pop_front();
      ++slot->skipped;
    }
    slot->pending.push_back(value);
    // notify never blocks, so calling it under the mutex keeps no other thread waiting on the
    // wake-up.
    if (slot->wakeup) slot->wakeup->notify();
    ++delivered;
  }
  if (delivered == 0) return std::unexpected(std::move(value));
  return delivered;
}

template <typename T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  auto slot = std::make_shared<detail::BroadcastSlot<T>>();
  {
    std::lock_guard lock(core_->channel->mutex);
    core_->channel->slots.push_back(slot);
  }
  return BroadcastReceiver<T>(core_->channel, std::move(slot));
}

template <typename T>
std::size_t BroadcastSender<T>::receiver_count() const {
  std::lock_guard lock(core_->channel->mutex);
  return static_cast<std::size_t>(std::count_if(core_->channel->slots.begin(), core_->channel->slots.end(),
                                                [](const auto& weak) { return !weak.expired(); }));
}

template <typename T>
std::optional<std::expected<T, RecvError>> BroadcastReceiver<T>::take_locked() {
  // A lag is reported before any pending value and then reset, so each count of drops is reported
  // once.
  if (slot_->skipped > 0) {
    const std::uint64_t skipped = std::exchange(slot_->skipped, 0);
    return std::expected<T, RecvError>(std::unexpect, RecvError{RecvError::Kind::Lagged, skipped});
  }
  if (!slot_->pending.empty()) {
    std::expected<T, RecvError> value(std::move(slot_->pending.front()));
    slot_->pending.pop_front();
    return value;
  }
  // Closed comes only after every pending value has been taken.
  if (channel_->closed)
    return std::expected<T, RecvError>(std::unexpect, RecvError{RecvError::Kind::Closed, 0});
  return std::nullopt;
}

template <typename T>
std::optional<std::expected<T, RecvError>> BroadcastReceiver<T>::try_recv() {
  std::lock_guard lock(channel_->mutex);
  return take_locked();
}

template <typename T>
[[nodiscard]] runtime::Task<std::expected<T, RecvError>> BroadcastReceiver<T>::recv() {
  // Read once, so the wake-up made below is bound to the executor of the first task that waits.
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<detail::Wakeup> wakeup;
    {
      std::lock_guard lock(channel_->mutex);
      if (auto ready = take_locked()) co_return std::move(*ready);
      // The wake-up is shared so that a sender can notify through its own reference after this
      // lock is released.
      if (!slot_->wakeup) slot_->wakeup = std::make_shared<detail::Wakeup>(executor);
      wakeup = slot_->wakeup;
    }
    // Never suspended under the lock; a notify between the unlock and the
    // wait is kept by the wake-up.
    co_await wakeup->wait();
  }
}

}  // namespace zyr::core
