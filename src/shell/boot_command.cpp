#include "shell/boot_command.h"

#include <exception>
#include <string>

#include "daemon_client/probe.h"
#include "daemon_client/viewer_url.h"
#include "supervisor/launch.h"
#include "supervisor/state_files.h"

namespace korvel {

CommandOutcome ensure_daemon_and_url() {
  if (ensure_daemon()) return {true, viewer_url()};
  // A fresh look: only a foreign program on the port earns the port message.
  if (probe_daemon_health() == DaemonHealth::NotOurs) {
    return {false, "Port " + std::to_string(read_daemon_port()) +
                       " is in use by another program, so the Korvel daemon can't start."};
  }
  return {false, "The Korvel daemon did not start."};
}

CommandOutcome run_boot_command() noexcept {
  try {
    return ensure_daemon_and_url();
  } catch (const std::exception& e) {
    return {false, std::string("ensure_daemon_and_url failed: ") + e.what()};
  } catch (...) {
    return {false, "ensure_daemon_and_url failed: unknown error"};
  }
}

}  // namespace korvel
