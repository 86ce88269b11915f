/*
 * Builds the process console. A shared atomic records the first failed standard-output write, and
 * out_failure reads it back.
 */
#include "cli/console.hpp"

#include <unistd.h>

#include <atomic>
#include <memory>

#include "util/file_io.hpp"

namespace zyr::cli {

Console Console::standard() {
  auto failure = std::make_shared<std::atomic<int>>(0);
  return {[failure](std::string_view text) {
            if (auto written = files::write_all(STDOUT_FILENO, text); !written) {
              int none = 0;
              // The compare-exchange from 0 stores only the first errno; later failures leave it
              // unchanged.
              failure->compare_exchange_strong(none, written.error().os_errno);
            }
          },
          [](std::string_view text) { static_cast<void>(files::write_all(STDERR_FILENO, text)); },
          [failure] { return failure->load(); }};
}

}  // namespace zyr::cli
