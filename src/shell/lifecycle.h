// The part of the start-up and of the ending that is the same for every
// window shell: where things live, the login entry, the watchdog, and what
// each way of ending other than the tray's Quit writes and does.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

// Resolves the paths, registers autostart and starts the detached watchdog
// thread, in that order. The reason when the watchdog thread cannot be made.
std::optional<std::string> start_supervision();

// The exit status of an ending Korvel did not choose: the display or the
// session bus went away under it.
inline constexpr int kLostSessionStatus = 1;

// The line for an ending by the signal `name` ("SIGTERM"): the process ends
// with status 0, the daemon and its sessions keep running.
std::string signal_ending_line(std::string_view name);

// The line for a display (`display`: its name, may be empty) or a session bus
// that went away; the daemon and its sessions keep running.
std::string lost_display_line(std::string_view display);
inline constexpr const char* kLostSessionBusLine =
    "the session bus closed: Korvel ends; the daemon keeps running with its sessions";

// Windows asks Korvel alone to close while the session goes on (the restart
// manager, for an installer that replaces it): Korvel ends with status 0 and
// the daemon and its sessions keep running.
inline constexpr const char* kClosedForUpdateLine =
    "Windows asked Korvel to close: Korvel ends; the daemon keeps running with its sessions";

// The system's session ends (logoff, shutdown): the line, then one shutdown
// request to a healthy daemon within `bound`, so that it ends its sessions in
// order before the system ends every process. Kills nothing. Blocks for at
// most `bound`. During a Quit, only the line: the Quit asks the daemon.
inline constexpr std::chrono::milliseconds kSessionEndBound{2000};
void end_with_the_session(std::chrono::milliseconds bound = kSessionEndBound);

// The machine woke from sleep: the watchdog probes now instead of finishing
// its sleep. Any thread.
void resumed_from_sleep();

}  // namespace korvel
