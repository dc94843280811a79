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
// cannot be allocated) becomes a failure outcome. The first call takes the
// outcome of start_boot_command_early when that is recent (waiting for it if
// it is still under way); every other call runs afresh.
CommandOutcome run_boot_command() noexcept;

// Starts the boot page's first command on a thread of its own now, while the
// web engine is still starting, so the answer is ready when the page asks.
// Once per process; any thread.
void start_boot_command_early();

}  // namespace korvel
