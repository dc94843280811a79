// The boot command's early answer: the command started on a thread of its
// own while the web engine starts, so that the answer is ready when the
// boot page asks. Kept for the first call only, and wiped once that call
// took it or its lifetime passed. Thread-safe.
#pragma once

#include <optional>

#include "shell/boot_command.h"

namespace korvel {

// The early answer for the first call, once: waited for while it is under
// way, and wiped from memory whether it is used or not. Nothing when no
// early command ran, when another call took it, when it expired, or when it
// is too old to hand out (an address older than a second is handed out only
// after a fresh probe finds the daemon still proving itself).
std::optional<CommandOutcome> take_early_answer();

// The command itself, as the early thread and every later call run it.
CommandOutcome run_guarded_boot_command() noexcept;

// Overwrites the text before it is freed, so the login code in it is gone.
void wipe(CommandOutcome& outcome);

}  // namespace korvel
