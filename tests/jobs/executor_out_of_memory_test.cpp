#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jobs/executor.hpp"
#include "jobs/executor_fakes.hpp"
#include "support/captured_log.hpp"
#include "support/failing_allocation.hpp"

namespace zyr::jobs {
namespace {

using namespace zyr::jobs::fakes;
using core::TransferStatus;

// Every allocation from the end of a transfer that fails with a transient
// error up to the wait before its retry fails in turn; that stretch holds
// the update that marks the attempt's record failed. Whatever fails, the job
// ends, and its record is either no longer running, or the executor names
// the record it could not mark failed and why.
TEST(ExecuteJobOutOfMemory, ARecordThatCannotBeMarkedFailedIsReported) {
  std::size_t nth = 1;
  std::size_t reported = 0;
  for (;; ++nth) {
    SCOPED_TRACE(nth);
    zyr::testing::CapturedLog log;
    Fakes fakes;
    fakes.script->results = {failed("Connection timeout"), TransferResult{}};
    Script* const script = fakes.script.get();  // the script owns this action
    fakes.script->during_transfer = [script, nth] {
      if (script->transfers == 1) zyr::testing::fail_nth_allocation(nth);
    };
    fakes.clock->on_sleep([](std::size_t) { zyr::testing::allow_allocations(); });
    auto queue = core::new_transfer_queue();
    const std::size_t failures_before = zyr::testing::failed_allocations();

    const JobResult result = execute(queue, fake_job(), std::nullopt, fakes.options());
    if (zyr::testing::failed_allocations() == failures_before) {
      EXPECT_EQ(result, JobResult(kJobId)) << "the retry succeeds";
      break;
    }
    const auto record = queue->get_transfer(kJobId).value();
    if (!record || record->status != TransferStatus::Running) continue;
    ++reported;
    const std::string line = std::string("ERROR Could not mark transfer ") + kJobId +
                             " failed: I/O error: Cannot allocate memory (os error 12)";
    const auto lines = executor_lines(log);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << "a record left running is reported, once";
  }
  EXPECT_GT(nth, 1u) << "no allocation was ever made to fail";
  EXPECT_GT(reported, 0u) << "no failure reached the update of the record";
}

}  // namespace
}  // namespace zyr::jobs
