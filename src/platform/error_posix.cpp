#include "platform/error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace korvel::platform {

int last_os_error() { return errno; }

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

}  // namespace korvel::platform
