/*
 * Runs the watchdog on a detached thread once the paths are resolved, words the log lines for
 * endings, and turns the end of the session into a log line and, unless a Quit is running, a
 * shutdown request.
 */
#include "platform/crash_trace.h"
#include "shell/lifecycle.h"

#include <system_error>
#include <thread>

#include "shell/autostart.h"
#include "supervisor/app_paths.h"
#include "supervisor/launch.h"
#include "supervisor/log.h"
#include "supervisor/stop.h"
#include "supervisor/timings.h"
#include "supervisor/watchdog.h"

namespace korvel {

std::optional<std::string> start_supervision() {
  resolve_app_paths();
  register_autostart();
  // std::thread throws std::system_error when the system can make no thread; here that becomes the
  // returned reason, so an empty result means the watchdog thread was started.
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

std::string signal_ending_line(std::string_view name) {
  return "ended by " + std::string(name) +
         ": Korvel ends; the daemon keeps running with its sessions";
}

std::string lost_display_line(std::string_view display) {
  std::string line = "lost the display";
  // A display ":0" gives "lost the display :0: Korvel ends", and an empty name leaves no stray
  // space.
  if (!display.empty()) line.append(" ").append(display);
  return line + ": Korvel ends; the daemon keeps running with its sessions";
}

void end_with_the_session(std::chrono::milliseconds bound) {
  append_log_line(
      "the session is ending: Korvel asks the daemon to end its sessions, and ends");
  // A Quit under way does its own asking.
  if (!quitting.load()) request_daemon_shutdown(bound);
}

void resumed_from_sleep() { wake_watchdog(); }

}  // namespace korvel
