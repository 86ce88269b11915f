#pragma once
// The file a replacement writes before it takes its destination's place
// (util/replace_file.hpp), made so that none outlives its writer.
//
// Where the folder's file system offers it, the file is unnamed (O_TMPFILE), so
// that a crash leaves nothing behind. Once complete, a file for a destination
// that does not exist is linked in under the destination's own name; one that
// replaces a file is given a temporary name beside it for the moment between
// its link and the rename over the destination. Elsewhere the file has its
// temporary name from the start. The name is ".<name>.zyr-tmp-<n>", n one of a
// few slots (0 to 7), and the writer holds the file locked (flock) for as long
// as it lives: the next temporary made for the same destination looks up each
// slot and removes the files that nobody holds locked, those of writers that
// crashed, without reading the folder. Only a regular file of this process's
// user with no other name can be such a file: anything else at a slot name (a
// file of another user, a link, a FIFO) is never opened nor removed, and the
// slot is passed over. When every slot holds a live writer of ours, the
// creation fails with EBUSY; when slots are taken by what is not ours, or on a
// file system without locks, where no slot can be told free, further names are
// random (".<name>.zyr-tmp-<16 hex digits>", created exclusively) and stay
// after a crash. A process that ends without its work (see
// discard_temporaries_in_flight) removes the named ones it still has.
//
// In the folder form (create_in), the file is made in a folder held open by
// its descriptor, and every name is looked up, made, linked, renamed and
// removed through that descriptor (openat, linkat, renameat, unlinkat), so a
// name above the folder that someone changes meanwhile cannot move the writes.

#include <sys/types.h>

#include <expected>
#include <string>

#include "util/file_io.hpp"

namespace zyr::files {

class TemporaryFile final {
 public:
  // A new, empty file for `target` (its links already resolved) in the
  // target's folder, open for writing and created 0600 (the umask can only
  // narrow it), named or not: nobody else reads a file being written. Its
  // final mode is the caller's to give. The failure of the creation otherwise.
  [[nodiscard]] static std::expected<TemporaryFile, OsError> create(const std::string& target);
  // The same for the file `name` in the folder `folder` (a directory
  // descriptor; O_PATH will do), which the file keeps a descriptor of: the
  // targets later given to link_as and rename_over are names in that folder.
  [[nodiscard]] static std::expected<TemporaryFile, OsError> create_in(int folder, const std::string& name);

  // Removes the file unless it took the destination's place.
  ~TemporaryFile();
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // The descriptor to write; open until `close`.
  int fd() const { return file_.get(); }

  // Links an unnamed file in as `target`, a name nothing holds: from its
  // success on, the target is this file. False, and nothing done, when
  // something took the name meanwhile (EEXIST) or the file is named: then
  // `link` and `rename_over`. Call it once the content is complete and flushed.
  [[nodiscard]] std::expected<bool, OsError> link_as(const std::string& target);
  // Gives an unnamed file its name beside the target (a named one has it),
  // once the content is complete and flushed.
  [[nodiscard]] std::expected<void, OsError> link();
  // Closes the descriptor to write and reports close(2)'s failure; the file
  // stays open (and locked) until it is linked, renamed or removed.
  [[nodiscard]] std::expected<void, OsError> close() { return file_.close(); }
  // Renames the linked file over `target`: from its success on, the target is
  // this file.
  [[nodiscard]] std::expected<void, OsError> rename_over(const std::string& target);
  // Flushes the folder the file is made in: the names put there reach the disk.
  [[nodiscard]] std::expected<void, OsError> flush_folder() const;

 private:
  TemporaryFile(UniqueFd file, UniqueFd lock, UniqueFd at, std::string name, std::string folder,
                std::string base);
  // What the names are relative to: the folder form's folder, else AT_FDCWD.
  int at() const;

  UniqueFd file_;
  UniqueFd lock_;       // the same open file: keeps it, and its lock, once `file_` is closed
  UniqueFd at_;         // the folder form's folder; closed in the path form
  std::string name_;    // empty while unnamed, and once renamed
  std::string folder_;  // the folder's path, relative to `at()`: "." in the folder form
  std::string base_;    // the file name the temporary's name starts with
};

// Removes every named temporary of this process that is still being written,
// and lets no new one be made. For the end of a process that abandons work
// still running (it ends without joining it): no temporary outlives it.
void discard_temporaries_in_flight() noexcept;

}  // namespace zyr::files
