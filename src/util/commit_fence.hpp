#pragma once
// What a command that ends on a signal must know of the file replacements
// running in it. The commit of a replacement (util/replace_file.hpp) is its
// point of no return: stopped before it, the destination stays as it was; once
// begun, it runs to its end, and the command reports what it put on disk.
//
// While a CommitFence lives, every commit of the process passes it: the fence
// learns how many commits are running and whether one put its file in place,
// and once closed lets no further commit begin. Without a fence commits just
// run.

#include <optional>

namespace zyr::files {

class CommitFence final {
 public:
  // Installs the fence for the process, open and with nothing placed yet. The
  // process has one fence state, which every fence shares: a second fence
  // would reopen it and forget what the first learned, and the first to be
  // destroyed uninstalls it for both. A command makes one.
  CommitFence();
  ~CommitFence();
  CommitFence(const CommitFence&) = delete;
  CommitFence& operator=(const CommitFence&) = delete;

  // From now on no commit begins: a later one fails before it touches the
  // destination (ReplaceError::Kind::Stopped). True when a commit was running
  // or one had put its file in place: the work must then end as that commit
  // does, and report it.
  bool close();
};

// One commit's passage through the fence, from its beginning to its end (the
// commits of util/replace_file.hpp hold one).
class CommitPassage final {
 public:
  // The commit begins; absent when a closed fence refuses it.
  [[nodiscard]] static std::optional<CommitPassage> begin();
  // The commit ends.
  ~CommitPassage();
  CommitPassage(CommitPassage&& other) noexcept;
  CommitPassage& operator=(CommitPassage&&) = delete;
  CommitPassage(const CommitPassage&) = delete;
  CommitPassage& operator=(const CommitPassage&) = delete;

  // The destination now holds the new file, whatever happens next.
  void mark_placed() { placed_ = true; }

 private:
  explicit CommitPassage(bool counted) : counted_(counted) {}
  bool counted_;  // counted as running by an installed fence until it ends
  bool placed_ = false;
};

}  // namespace zyr::files
