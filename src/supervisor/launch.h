// Making sure one healthy daemon of this user runs. ensure_daemon may be
// called from several threads at once; the `launching` flag lets exactly one
// of them launch while the others wait. `spawned_daemon` is guarded by a lock
// held only for non-blocking work.
#pragma once

#include <atomic>

namespace korvel {

// Set once by the tray's quit entry, never cleared.
extern std::atomic<bool> quitting;
// Set while one ensure_daemon call owns the launch.
extern std::atomic<bool> launching;

// True when a probe at its end found this user's daemon healthy, launching
// one when needed. Blocks from one probe to several minutes.
bool ensure_daemon();

// True while the daemon this process started still runs.
bool spawned_daemon_alive();

// Kills the daemon this process started, if any, and waits for it to end.
// True when there was one.
bool kill_spawned_daemon();

}  // namespace korvel
