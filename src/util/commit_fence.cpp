/*
 * Keeps a single process-wide fence state behind a mutex, shared by every CommitFence and
 * CommitPassage. A fence's constructor installs and reopens it, close() stops new passages and
 * reports whether a commit is running or has placed its file, and the destructor uninstalls it. A
 * passage begun under an installed fence is counted until its destructor, which also records
 * whether it was marked placed.
 */
#include "util/commit_fence.hpp"

#include <mutex>
#include <utility>

namespace zyr::files {
namespace {

// A passage counted by a fence ends after the fence may have gone: the
// counts live on their own.
struct FenceState {
  std::mutex mutex;
  bool installed = false;
  bool closed = false;
  int running = 0;
  bool placed = false;
};

FenceState& fence_state() {
  static FenceState* state = new FenceState;  // never destroyed: abandoned work may still commit
  return *state;
}

}  // namespace

CommitFence::CommitFence() {
  FenceState& state = fence_state();
  const std::scoped_lock lock(state.mutex);
  state.installed = true;
  state.closed = false;
  state.placed = false;
}

CommitFence::~CommitFence() {
  FenceState& state = fence_state();
  const std::scoped_lock lock(state.mutex);
  state.installed = false;
}

bool CommitFence::close() {
  FenceState& state = fence_state();
  const std::scoped_lock lock(state.mutex);
  state.closed = true;
  return state.running > 0 || state.placed;
}

std::optional<CommitPassage> CommitPassage::begin() {
  FenceState& state = fence_state();
  const std::scoped_lock lock(state.mutex);
  // With no fence installed the passage is uncounted, so its destructor leaves the shared state
  // alone.
  if (!state.installed) return CommitPassage(false);
  if (state.closed) return std::nullopt;
  ++state.running;
  return CommitPassage(true);
}

// The moved-from passage becomes uncounted, so only one of the two destructors decrements running.
CommitPassage::CommitPassage(CommitPassage&& other) noexcept
    : counted_(std::exchange(other.counted_, false)), placed_(other.placed_) {}

CommitPassage::~CommitPassage() {
  if (!counted_) return;
  FenceState& state = fence_state();
  const std::scoped_lock lock(state.mutex);
  --state.running;
  state.placed = state.placed || placed_;
}

}  // namespace zyr::files
