#pragma once
// The writing end of a FIFO that the code under test copies from: a source
// that never ends by itself, so the copy runs for as long as the test wants.

#include <chrono>
#include <filesystem>
#include <string_view>

namespace zyr::testing {

class FifoWriter final {
 public:
  explicit FifoWriter(std::filesystem::path fifo) : fifo_(std::move(fifo)) {}
  ~FifoWriter() { close(); }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

  // Opens the writing end once a reader has the FIFO open (the reader's own
  // open, which waits for a writer, then returns); false when no reader came
  // within `limit`.
  bool open_when_read(std::chrono::seconds limit = std::chrono::seconds(30));
  // Writes `bytes` whole; false when that failed, for instance because the
  // reader has gone (which does not kill the test). Small writes only: the end
  // does not block, so more than the pipe holds fails.
  bool write(std::string_view bytes);
  // The reader then sees the end of the file.
  void close();

 private:
  std::filesystem::path fifo_;
  int fd_ = -1;
};

}  // namespace zyr::testing
