// The part of the start-up that is the same for every window shell: where
// things live, the login entry, and the watchdog. Main thread, once.
#pragma once

#include <optional>
#include <string>

namespace korvel {

// Resolves the paths, registers autostart and starts the detached watchdog
// thread, in that order. The reason when the watchdog thread cannot be made.
std::optional<std::string> start_supervision();

}  // namespace korvel
