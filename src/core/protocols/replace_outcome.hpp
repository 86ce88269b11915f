#pragma once
// The failures of a destination's replacement (util/replace_file.hpp) that
// every protocol reports alike; each words the others in its own texts.

#include <optional>

#include "core/protocols/handler.hpp"
#include "util/replace_file.hpp"

namespace zyr::core::protocols {

// A destination replaced but not flushed (NotFlushed) and an owner that cannot
// be kept (OwnerNotKept): TransferFailed with the error's text, which says what
// the destination now holds. A commit stopped by a closed fence: cancelled().
// Absent for every other error.
std::optional<TransferError> common_replace_failure(const files::ReplaceError& error);

}  // namespace zyr::core::protocols
