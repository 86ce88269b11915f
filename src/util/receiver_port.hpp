#pragma once
// The TCP port on which the agent receives pushed files when the configuration
// names none: the default configuration's, the start command's fallback and
// the receiver's own default.

#include <cstdint>

namespace zyr {

inline constexpr std::uint16_t kDefaultReceiverPort = 9091;

}  // namespace zyr
