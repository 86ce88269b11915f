/*
 * Builds and renders transfer protocol errors. Each factory wraps its argument in one alternative
 * of the TransferError variant. display and debug switch on kind() to format whichever alternative
 * is held: display for users, debug with fields quoted by text::quote_debug. The Io factory keeps
 * the raw errno next to a std::error_code in the system category, and both renderers read that
 * code through os_error_text.
 */
#include <utility>

#include <fmt/format.h>

#include "core/protocols/handler.hpp"
#include "util/file_io.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace zyr::core::protocols {

TransferError TransferError::source_not_found(std::string path) {
  return {SourceNotFound{std::move(path)}};
}

TransferError TransferError::destination_invalid(std::string message) {
  return {DestinationInvalid{std::move(message)}};
}

TransferError TransferError::io(int os_errno) {
  return {Io{os_errno, std::error_code(os_errno, std::system_category())}};
}

// Reduces the OS error to its errno, so both io factories build equal values for the same number.
TransferError TransferError::io(const files::OsError& error) {
  return io(error.os_errno);
}

TransferError TransferError::checksum_mismatch(std::string expected, std::string actual) {
  return {ChecksumMismatch{std::move(expected), std::move(actual)}};
}

// Has no alternative of its own: a cancellation is a TransferFailed with a fixed message, so
// kind() reports TransferFailed and display gives "Transfer failed: Transfer cancelled".
TransferError TransferError::cancelled() {
  return transfer_failed("Transfer cancelled");
}

TransferError TransferError::transfer_failed(std::string message) {
  return {TransferFailed{std::move(message)}};
}

std::string TransferError::display() const {
  switch (kind()) {
    case Kind::SourceNotFound:
      return fmt::format("Source file not found: {}", std::get<SourceNotFound>(value).path);
    case Kind::DestinationInvalid:
      return fmt::format("Destination path invalid: {}", std::get<DestinationInvalid>(value).message);
    case Kind::Io:
      return fmt::format("IO error: {}", os_error_text(std::get<Io>(value).code));
    case Kind::ChecksumMismatch: {
      const auto& mismatch = std::get<ChecksumMismatch>(value);
      return fmt::format("Checksum mismatch: expected {}, got {}", mismatch.expected, mismatch.actual);
    }
    case Kind::TransferFailed:
      return fmt::format("Transfer failed: {}", std::get<TransferFailed>(value).message);
  }
  // Reached only if kind() returns a value that no case names; the result is then an empty string.
  return {};
}

std::string TransferError::debug() const {
  switch (kind()) {
    case Kind::SourceNotFound:
      return fmt::format("SourceNotFound({})", text::quote_debug(std::get<SourceNotFound>(value).path));
    case Kind::DestinationInvalid:
      return fmt::format("DestinationInvalid({})",
                         text::quote_debug(std::get<DestinationInvalid>(value).message));
    case Kind::Io: {
      const auto& io = std::get<Io>(value);
      // The doubled braces print literal braces, so the output reads Io { os_errno: N, message:
      // "…" }, with the OS text quoted.
      return fmt::format("Io {{ os_errno: {}, message: {} }}", io.os_errno,
                         text::quote_debug(os_error_text(io.code)));
    }
    case Kind::ChecksumMismatch: {
      const auto& mismatch = std::get<ChecksumMismatch>(value);
      return fmt::format("ChecksumMismatch {{ expected: {}, actual: {} }}",
                         text::quote_debug(mismatch.expected), text::quote_debug(mismatch.actual));
    }
    case Kind::TransferFailed:
      return fmt::format("TransferFailed({})", text::quote_debug(std::get<TransferFailed>(value).message));
  }
  // As in display, a kind that no case names yields an empty string.
  return {};
}

}  // namespace zyr::core::protocols
