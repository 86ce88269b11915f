#pragma once
// Writing a destination file without ever exposing a partial one: the bytes go
// to a new sibling file (".<name>.zyr-tmp-<random>") in the destination's folder,
// which `commit` renames over the destination. Until then an existing
// destination is untouched, and a StagedFile dropped without a commit removes its
// temporary file.

#include <sys/stat.h>

#include <expected>
#include <string>

#include "core/protocols/file_io.hpp"

namespace zyr::core::protocols {

// Why a destination could not be staged.
struct StageError {
  enum class Kind {
    SameFile,  // the destination is the source file (same device and inode)
    Os,        // a system call failed: `os_errno`
  };
  Kind kind = Kind::Os;
  int os_errno = 0;
};

class StagedFile final {
 public:
  // Prepares `destination` for writing; `source` is the metadata of the open
  // source file. An existing destination is resolved (symbolic links followed)
  // and checked first: a folder fails with EISDIR, the source itself with
  // SameFile. A staged file replacing an existing regular file takes its
  // permission bits (and its owner where the process may set it). An existing
  // destination that is not a regular file (a device, a FIFO) is opened and
  // truncated in place instead, as renaming over it would replace the node.
  static std::expected<StagedFile, StageError> create(const std::string& destination,
                                                      const struct stat& source);

  ~StagedFile();
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // The descriptor to write; open until `commit`.
  int fd() const { return file_.get(); }

  // Why a commit failed; the temporary file is removed when the StagedFile is
  // dropped.
  struct CommitError {
    enum class Step {
      Close,   // close(2) reported a late write error
      Rename,  // the temporary could not be renamed over the destination
    };
    Step step;
    int os_errno;
  };
  // Closes the file and renames it over the destination.
  std::expected<void, CommitError> commit();

 private:
  StagedFile(UniqueFd file, std::string temporary, std::string target);

  UniqueFd file_;
  std::string temporary_;  // empty: written in place, nothing to rename or remove
  std::string target_;
  bool committed_ = false;
};

}  // namespace zyr::core::protocols
