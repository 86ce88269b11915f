/*
 * Renders a QueueError two ways: display gives the user-facing sentence for the alternative held,
 * and debug gives the alternative's name with its fields quoted by text::quote_debug. Both visit
 * the variant with one generic lambda and choose the branch at compile time. The last else asserts
 * that the remaining alternative is Compression, so an added alternative without its own branch
 * stops the build.
 */
#include "core/queue_error.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "util/os_error.hpp"
#include "util/text.hpp"

namespace zyr::core {

std::string QueueError::display() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using E = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<E, Io>) {
          // The code is shown through os_error_text, so out_of_memory prints the ENOMEM message
          // rather than a number.
          return fmt::format("I/O error: {}", os_error_text(error.code));
        } else if constexpr (std::is_same_v<E, Database>) {
          return fmt::format("Database error: {}", error.message);
        } else if constexpr (std::is_same_v<E, Protocol>) {
          return fmt::format("Protocol error: {}", error.message);
        } else if constexpr (std::is_same_v<E, NotFound>) {
          return fmt::format("Transfer not found: {}", error.id);
        } else if constexpr (std::is_same_v<E, InvalidState>) {
          // The status string is printed as stored, without quotes.
          return fmt::format("Invalid state for operation: current state is {}", error.status);
        } else if constexpr (std::is_same_v<E, ChecksumMismatch>) {
          return fmt::format("Checksum mismatch: expected {}, got {}", error.expected, error.actual);
        } else if constexpr (std::is_same_v<E, Cancelled>) {
          // Cancelled carries no fields, so its text is fixed.
          return "Transfer cancelled";
        } else {
          static_assert(std::is_same_v<E, Compression>);
          return fmt::format("Compression error: {}", error.message);
        }
      },
      value);
}

std::string QueueError::debug() const {
  return std::visit(
      [](const auto& error) -> std::string {
        using E = std::decay_t<decltype(error)>;
        if constexpr (std::is_same_v<E, Io>) {
          // Io shows the OS text rather than the numeric code, so it differs from display only in
          // name and quoting.
          return fmt::format("Io({})", text::quote_debug(os_error_text(error.code)));
        } else if constexpr (std::is_same_v<E, Database>) {
          return fmt::format("Database({})", text::quote_debug(error.message));
        } else if constexpr (std::is_same_v<E, Protocol>) {
          return fmt::format("Protocol({})", text::quote_debug(error.message));
        } else if constexpr (std::is_same_v<E, NotFound>) {
          return fmt::format("NotFound({})", text::quote_debug(error.id));
        } else if constexpr (std::is_same_v<E, InvalidState>) {
          return fmt::format("InvalidState({})", text::quote_debug(error.status));
        } else if constexpr (std::is_same_v<E, ChecksumMismatch>) {
          // The doubled braces print literal braces around the two quoted checksums.
          return fmt::format("ChecksumMismatch {{ expected: {}, actual: {} }}",
                             text::quote_debug(error.expected), text::quote_debug(error.actual));
        } else if constexpr (std::is_same_v<E, Cancelled>) {
          // Bare name, with no parentheses, since there are no fields to show.
          return "Cancelled";
        } else {
          static_assert(std::is_same_v<E, Compression>);
          return fmt::format("Compression({})", text::quote_debug(error.message));
        }
      },
      value);
}

}  // namespace zyr::core
