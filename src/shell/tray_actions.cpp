#include "platform/crash_trace.h"
#include "shell/tray_actions.h"

#include <system_error>
#include <thread>

#include "daemon_client/viewer_url.h"
#include "supervisor/launch.h"
#include "supervisor/stop.h"
#include "supervisor/timings.h"

namespace korvel {
namespace {

void start_quit(const TrayWindow& window) {
  if (quitting.exchange(true)) return;
  // The watchdog ends now instead of after its sleep.
  wake_watchdog();
  window.hide();
  auto request_exit = window.request_exit;
  try {
    std::thread([request_exit] {
      const platform::ThreadCrashStack crash_stack;
      run_quit_sequence(request_exit);
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread of its own the quit still has to end the sessions, so
    // it runs here; the window is hidden already and the process ends after.
    run_quit_sequence(request_exit);
  }
}

}  // namespace

void handle_tray_menu_item(std::string_view id, const TrayWindow& window) {
  if (id == "show") {
    window.show();
  } else if (id == "browser") {
    try {
      std::thread([] {
        const platform::ThreadCrashStack crash_stack;
        open_viewer_in_browser();
      }).detach();
    } catch (const std::system_error&) {
      // The user can choose the item again; nothing else depends on it.
    }
  } else if (id == "quit") {
    start_quit(window);
  }
}

void handle_tray_click(const TrayPointerEvent& event, const TrayWindow& window) {
  if (event.kind == TrayPointerKind::kClick && event.button == TrayButton::kLeft &&
      event.state == TrayButtonState::kUp) {
    window.show();
  }
}

}  // namespace korvel
