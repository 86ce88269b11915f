#pragma once

#include <string>
#include <system_error>

namespace zyr {

// The message of an operating-system error as users see it:
// "No such file or directory (os error 2)".
std::string os_error_text(int errno_value);
std::string os_error_text(const std::error_code& ec);

}  // namespace zyr
