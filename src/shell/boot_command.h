// The host command behind the boot page: make sure the daemon runs and hand
// back the viewer address, or a short failure text. Blocks; callers run it on
// a worker thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "shell/navigation_policy.h"
#include "shell/port_standing.h"

namespace korvel {

struct CommandOutcome {
  bool ok = false;
  std::string text;  // the viewer address, or the failure text
};

CommandOutcome ensure_daemon_and_url();

// ensure_daemon_and_url for a worker thread of the window: never throws, so
// every call of the page is answered; an exception (a string or thread that
// cannot be allocated) becomes a failure outcome. The first call takes the
// outcome of start_boot_command_early (waiting for it if it is still under
// way) when it is at most a second old, or up to 10 s old once a fresh probe
// finds the daemon still proving itself; every other call runs afresh.
CommandOutcome run_boot_command() noexcept;

// Starts the boot page's first command on a thread of its own now, while the
// web engine is still starting, so the answer is ready when the page asks.
// Once per process; any thread. The outcome is kept for the first call only,
// and wiped once that call took it or 10 s have passed.
void start_boot_command_early();

// Tests only, with no call under way: reads the kept outcome's age on `now`
// (nullptr: the steady clock) and forgets the early command, once its thread
// has ended, so that start_boot_command_early starts another.
using MonotonicNow = platform::MonotonicClock::time_point (*)();
void set_boot_clock_for_testing(MonotonicNow now);

// The boot page's hint in its failed state: "The Korvel daemon didn't start.
// Check <log>." with the daemon.log Korvel really writes, as a person would
// type it (the home folder as "~" on POSIX; %LOCALAPPDATA% on Windows when the
// data directory is the usual one there). Plain text, for the page to show as
// text. Reads app_paths() and the environment; thread-safe.
std::string boot_page_hint();

// The <log> of boot_page_hint for the data directory `data_dir`.
std::string shown_log_file(const std::filesystem::path& data_dir);

}  // namespace korvel
