// Where the daemon's origin is for the viewer window, and whether it is the
// daemon's at all: the port config.json names, the port of the last viewer
// address the boot command handed out, and what the watchdog last heard
// (the port is disowned from the moment a program without the proof answers
// there until a proven daemon answers again). Thread-safe.
#pragma once

#include <string_view>

#include "shell/navigation_policy.h"
#include "shell/window_core.h"
#include "supervisor/watchdog.h"

namespace korvel {

// What the watchdog heard of the port. From kNotOurs until a proven daemon
// answers again (kProven, or an address the boot command hands out), the
// window may not go to the daemon's origin.
void note_port_standing(PortStanding heard);

// The count of what the watchdog said so far, for note_handed_out_address.
unsigned port_standing_changes();

// The boot command handed out `address`, proven just now: its port stays
// the window's, and unless the watchdog spoke since `changes_before`, the
// daemon's origin is the window's again.
void note_handed_out_address(std::string_view address, unsigned changes_before);

// What window_navigation_target goes by, for the window's core: read now.
window_core::Ports window_ports();

// Where the window may go: the daemon's origin is the port config.json names
// now, or the port of the last viewer address the boot command handed out, so
// the boot page's own step to the viewer is never refused because the file
// changed (or became unreadable) in between; nowhere while the port is
// disowned.
NavigationTarget window_navigation_target(std::string_view uri, std::string_view boot_page_uri);

}  // namespace korvel
