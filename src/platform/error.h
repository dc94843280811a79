// Operating-system error codes rendered as text. Thread-safe.
#pragma once

#include <string>

namespace korvel::platform {

// The calling thread's last OS error code (errno / GetLastError()).
int last_os_error();

// "{} (os error {})": the system's message for `code`, then the code in decimal.
std::string os_error_text(int code);

}  // namespace korvel::platform
