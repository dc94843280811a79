/*
 * Drains a window's own range of posted messages, passing each LPARAM to the release of the same
 * number.
 */
#include "shell/win32/window_messages.h"

namespace korvel::window_messages {

void sweep(HWND window, Window kind, std::span<const Release> releases) {
  MSG message;
  // For kWebView the range is WM_APP + 20 to WM_APP + 28; removal keeps a payload from being freed
  // twice.
  while (PeekMessageW(&message, window, first_posted_to(kind), last_posted_to(kind), PM_REMOVE)) {
    for (const auto& release : releases) {
      if (release.number == message.message) release.let_go(message.lParam);
    }
  }
}

}  // namespace korvel::window_messages
