#include "platform/crash_trace.h"
#include "shell/lifecycle.h"

#include <system_error>
#include <thread>

#include "shell/autostart.h"
#include "supervisor/app_paths.h"
#include "supervisor/watchdog.h"

namespace korvel {

std::optional<std::string> start_supervision() {
  resolve_app_paths();
  register_autostart();
  try {
    std::thread([] {
      const platform::ThreadCrashStack crash_stack;
      run_watchdog();
    }).detach();
  } catch (const std::system_error& e) {
    return std::string("cannot start the watchdog thread: ") + e.what();
  }
  return std::nullopt;
}

}  // namespace korvel
