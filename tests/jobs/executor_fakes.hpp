#pragma once
// The executor tests' fakes: a handler that answers from a script, options
// whose protocol "fake" reaches it, and a job that uses it.

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/throttle.hpp"
#include "jobs/executor.hpp"
#include "support/captured_log.hpp"
#include "support/fake_clock.hpp"

namespace zyr::jobs::fakes {

namespace protocols = core::protocols;
using protocols::TransferError;
using protocols::TransferResult;

inline constexpr const char* kJobId = "5b3c1d7e-2a4f-4c6b-9d8e-0f1a2b3c4d5e";

// The executor's lines only, as "LEVEL message".
inline std::vector<std::string> executor_lines(const zyr::testing::CapturedLog& log) {
  return log.lines_of("zyr_agent::jobs::executor");
}

// What the fake handler was asked, and what it answers: the results in order,
// the last one repeated.
struct Script {
  std::mutex mutex;
  std::vector<TransferResult> results{TransferResult{}};
  std::size_t transfers = 0;
  std::size_t resumes = 0;
  std::vector<std::optional<std::uint64_t>> throttle_rates;  // per call; absent: no throttle
  std::function<void()> during_transfer;                     // runs inside each call
  // Suspends every call until the task is aborted.
  bool hang = false;

  TransferResult next() {
    std::lock_guard lock(mutex);
    const std::size_t index = transfers + resumes - 1;
    return results[std::min(index, results.size() - 1)];
  }
};

class FakeHandler final : public protocols::ProtocolHandler {
 public:
  explicit FakeHandler(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  runtime::Task<TransferResult> transfer(std::string, std::string, protocols::ProgressCallback progress,
                                         core::Throttle* throttle) const override {
    {
      std::lock_guard lock(script_->mutex);
      ++script_->transfers;
      script_->throttle_rates.push_back(throttle ? std::optional(throttle->bytes_per_second())
                                                 : std::nullopt);
      EXPECT_FALSE(progress) << "the executor passes no progress callback";
    }
    if (script_->during_transfer) script_->during_transfer();
    if (script_->hang) co_await runtime::sleep_for(std::chrono::hours(24));
    co_return script_->next();
  }

  runtime::Task<TransferResult> resume_transfer(std::string, std::string, protocols::ProgressCallback,
                                                core::Throttle*, std::uint64_t) const override {
    {
      std::lock_guard lock(script_->mutex);
      ++script_->resumes;
    }
    co_return script_->next();
  }

  std::expected<std::string, TransferError> calculate_checksum(const std::string&) const override {
    return std::string(64, '0');
  }

 private:
  std::shared_ptr<Script> script_;
};

// Options whose protocol "fake" reaches the script; every other name goes to
// the real registry. Sleeps are recorded, not slept.
struct Fakes {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<zyr::testing::FakeClock> clock = zyr::testing::FakeClock::make();

  ExecutorOptions options() {
    ExecutorOptions options;
    auto shared = script;
    options.make_handler =
        [shared](std::string_view name,
                 const protocols::HandlerRequest& request) -> std::expected<HandlerPtr, std::string> {
      if (name == "fake") return std::make_unique<FakeHandler>(shared);
      return protocols::make_handler(name, request);
    };
    options.clock = clock;
    return options;
  }
};

inline ScheduledJob fake_job() {
  ScheduledJob job;
  job.id = kJobId;
  job.name = "nightly";
  job.schedule = "0 0 * * *";
  job.source = "/data/in.csv";
  job.destination = "/data/out.csv";
  job.protocol = "fake";
  return job;
}

inline JobResult execute(std::shared_ptr<core::TransferQueue> queue, ScheduledJob job,
                         std::optional<records::JobHooks> hooks, ExecutorOptions options) {
  runtime::Runtime runtime(2);
  return runtime.block_on(
      execute_job(std::move(queue), std::move(job), std::move(hooks), std::move(options)));
}

inline TransferResult failed(std::string message) {
  return std::unexpected(TransferError::transfer_failed(std::move(message)));
}

}  // namespace zyr::jobs::fakes
