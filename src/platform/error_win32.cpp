/*
 * Turns a Windows error code into the system's message for it, with a fixed text when there is
 * none.
 */
#include <windows.h>

#include <string>

#include "platform/error.h"
#include "platform/wide_text_win32.h"

namespace korvel::platform {

int last_os_error() { return static_cast<int>(GetLastError()); }

std::string os_error_text(int code) {
  wchar_t buffer[2048];
  // Messages may hold placeholders such as %1; no arguments are passed, so they must stay
  // unexpanded.
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(code), 0, buffer,
                                static_cast<DWORD>(std::size(buffer)), nullptr);
  // A failed lookup gives length 0, hence an empty message and the fallback text below.
  std::wstring message(buffer, length);
  // The message table ends its texts with a line break.
  while (!message.empty() &&
         (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.pop_back();
  }
  if (message.empty()) message = L"Unknown error";
  return narrow(message) + " (os error " + std::to_string(code) + ")";
}

}  // namespace korvel::platform
