// The ways the desktop session ends Korvel, or wakes it, other than the
// tray: signals, the display or the session bus going away, and a resume
// from sleep. Main thread, once each.
#pragma once

#include <gio/gio.h>

namespace korvel {

// SIGTERM, SIGINT and SIGHUP end Korvel through the main loop with status 0
// and a line; the daemon is left running. A second one during that end ends
// the process at once.
void end_on_signals();

// A display that goes away (X server or Wayland compositor) ends the process
// with a line and kLostSessionStatus, without waiting for anything. After
// the display is open.
void end_when_the_display_goes();

// The same for the session bus `bus`, which otherwise ends the process
// without a word when it closes.
void end_when_the_bus_closes(GDBusConnection* bus);

// logind's PrepareForSleep(false) on the system bus, where there is one,
// wakes the watchdog for a probe.
void probe_after_resume();

}  // namespace korvel
