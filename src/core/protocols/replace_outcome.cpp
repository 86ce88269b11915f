/*
 * Sorts a destination replacement error into a shared TransferError, or none when the calling
 * protocol words it itself.
 */
#include "core/protocols/replace_outcome.hpp"

namespace zyr::core::protocols {

std::optional<TransferError> common_replace_failure(const files::ReplaceError& error) {
  using Kind = files::ReplaceError::Kind;
  switch (error.kind) {
    case Kind::NotFlushed:
    case Kind::OwnerNotKept:
    case Kind::NamesBusy:
      return TransferError::transfer_failed(error.display());
    case Kind::Stopped:
      return TransferError::cancelled();
    case Kind::Os:
    case Kind::SameFile:
    case Kind::UnsafeLink:
      return std::nullopt;
  }
  // Reached only when kind holds a value outside the listed enumerators; it is treated like the
  // protocol-specific kinds.
  return std::nullopt;
}

}  // namespace zyr::core::protocols
