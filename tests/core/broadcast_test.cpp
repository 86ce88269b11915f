/*
 * Checks the broadcast channel. A BroadcastSender hands each sent value to every BroadcastReceiver
 * subscribed at that moment. A receiver holds at most the channel's capacity of values, and the
 * channel closes once the last sender copy is gone. try_recv answers without waiting, while recv
 * is awaited inside a task on the runtime. The last two tests spawn a collecting task and pace it
 * through a shared counter, so that sends and the close happen while it waits.
 */
#include "core/broadcast.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/runtime/runtime.hpp"

namespace zyr::core {
namespace {

// A fresh runtime is built per call, and block_on returns the task's result.
template <typename T>
T run(runtime::Task<T> task) {
  runtime::Runtime runtime(2);
  return runtime.block_on(std::move(task));
}

// Every value of `receiver` until it reports an error, with the error last
// as "closed" or "lagged N".
std::vector<std::string> drain(BroadcastReceiver<int>& receiver) {
  std::vector<std::string> seen;
  // An empty try_recv means nothing is queued yet and ends the loop quietly. A lagged error is
  // followed by the values still held, so the loop goes on after it.
  while (auto next = receiver.try_recv()) {
    if (next->has_value()) {
      seen.push_back(std::to_string(**next));
      continue;
    }
    if (next->error().kind == RecvError::Kind::Closed) {
      seen.push_back("closed");
      break;
    }
    seen.push_back("lagged " + std::to_string(next->error().skipped));
  }
  return seen;
}

TEST(Broadcast, ASendWithoutReceiversFailsAndHandsTheValueBack) {
  BroadcastSender<std::string> sender(4);
  // send returns how many receivers it reached, or, with none subscribed, gives the value back as
  // its error.
  const auto sent = sender.send("lost");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "lost");
  EXPECT_EQ(sender.receiver_count(), 0u);
}

TEST(Broadcast, EveryReceiverGetsWhatWasSentAfterItSubscribed) {
  BroadcastSender<int> sender(8);
  auto early = sender.subscribe();
  EXPECT_EQ(sender.send(1), 1u);
  auto late = sender.subscribe();
  EXPECT_EQ(sender.send(2), 2u);
  EXPECT_EQ(sender.send(3), 2u);
  EXPECT_EQ(drain(early), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(drain(late), (std::vector<std::string>{"2", "3"}));
}

TEST(Broadcast, AFullReceiverLosesItsOldestValuesAndIsToldHowMany) {
  // With capacity 2 and five sends, only 4 and 5 are kept. The receiver first gets a lagged error
  // counting the three overwritten values, then those two.
  BroadcastSender<int> sender(2);
  auto receiver = sender.subscribe();
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(sender.send(i).has_value());
  EXPECT_EQ(drain(receiver), (std::vector<std::string>{"lagged 3", "4", "5"}));
}

TEST(Broadcast, ReceiveErrorTexts) {
  struct Case {
    RecvError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{RecvError::Kind::Closed, 0}, "channel closed"},
      {{RecvError::Kind::Lagged, 1}, "lagged: 1 skipped"},
      {{RecvError::Kind::Lagged, 18446744073709551615u}, "lagged: 18446744073709551615 skipped"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
  }
}

TEST(Broadcast, ADroppedReceiverNoLongerCounts) {
  BroadcastSender<int> sender(1);
  {
    auto receiver = sender.subscribe();
    EXPECT_EQ(sender.receiver_count(), 1u);
  }
  EXPECT_EQ(sender.receiver_count(), 0u);
  EXPECT_FALSE(sender.send(1).has_value());
}

TEST(Broadcast, AReceiverDrainsThenSeesTheChannelClosedWhenTheLastSenderGoes) {
  std::optional<BroadcastSender<int>> sender(std::in_place, 4);
  auto receiver = sender->subscribe();
  // The copy is a second sender on the same channel, so resetting the first does not close it.
  auto copy = *sender;
  ASSERT_TRUE(sender->send(7).has_value());
  sender.reset();
  EXPECT_EQ(receiver.try_recv()->value(), 7);
  EXPECT_FALSE(receiver.try_recv().has_value());  // a copy still sends
  ASSERT_TRUE(copy.send(8).has_value());
  { auto gone = std::move(copy); }
  EXPECT_EQ(drain(receiver), (std::vector<std::string>{"8", "closed"}));
}

// What a collecting task did. `waits` may be read while it runs; `values`
// only once it has finished.
struct Collected {
  std::atomic<int> waits{0};  // calls of recv begun
  std::vector<int> values;
};

// Receives up to three values, stopping at the first error.
runtime::Task<void> collect(std::shared_ptr<BroadcastReceiver<int>> receiver,
                            std::shared_ptr<Collected> out) {
  while (out->values.size() < 3) {
    // The counter rises before the await, so until_waiting can tell the collector has entered recv
    // before the test sends.
    ++out->waits;
    auto next = co_await receiver->recv();
    // An error from recv, such as the channel closing, ends collection early.
    if (!next) break;
    out->values.push_back(*next);
  }
}

// Completes once the collector has begun its `n`th call of recv, so that it
// is waiting (or about to find the value already there).
runtime::Task<void> until_waiting(std::shared_ptr<Collected> collected, int n) {
  while (collected->waits.load() < n) co_await runtime::yield_now();
}

runtime::Task<std::vector<int>> send_to_a_waiting_task() {
  BroadcastSender<int> sender(4);
  auto receiver = std::make_shared<BroadcastReceiver<int>>(sender.subscribe());
  auto collected = std::make_shared<Collected>();
  // The collector is spawned on the executor this coroutine runs on.
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  auto task = collect(receiver, collected);
  const runtime::TaskHandle handle = runtime::spawn(executor, std::move(task));
  for (int i = 1; i <= 3; ++i) {
    // Sending i only after the ith recv has begun makes each send reach a receiver that is waiting
    // for it, not one that will find a queue already filled.
    co_await until_waiting(collected, i);
    (void)sender.send(i);
  }
  co_await handle.wait();
  co_return collected->values;
}

TEST(Broadcast, AWaitingReceiverWakesForEachValue) {
  EXPECT_EQ(run(send_to_a_waiting_task()), (std::vector<int>{1, 2, 3}));
}

runtime::Task<bool> closing_wakes_a_waiting_task() {
  std::optional<BroadcastSender<int>> sender(std::in_place, 1);
  auto receiver = std::make_shared<BroadcastReceiver<int>>(sender->subscribe());
  auto collected = std::make_shared<Collected>();
  const runtime::Executor executor = co_await boost::asio::this_coro::executor;
  auto task = collect(receiver, collected);
  const runtime::TaskHandle handle = runtime::spawn(executor, std::move(task));
  co_await until_waiting(collected, 1);
  // Dropping the only sender while the collector waits must wake it with an error. It then stops
  // with no values, and handle.wait completes.
  sender.reset();
  co_await handle.wait();
  co_return collected->values.empty();
}

TEST(Broadcast, ClosingWakesAWaitingReceiver) {
  EXPECT_TRUE(run(closing_wakes_a_waiting_task()));
}

}  // namespace
}  // namespace zyr::core
