// The host command behind the boot page: make sure the daemon runs and hand
// back the viewer address, or a short failure text. Blocks; callers run it on
// a worker thread.
#pragma once

#include <string>

namespace korvel {

struct CommandOutcome {
  bool ok = false;
  std::string text;  // the viewer address, or the failure text
};

CommandOutcome ensure_daemon_and_url();

// ensure_daemon_and_url for a worker thread of the window: never throws, so
// every call of the page is answered; an exception (a string or thread that
// cannot be allocated) becomes a failure outcome.
CommandOutcome run_boot_command() noexcept;

}  // namespace korvel
