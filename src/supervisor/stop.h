// Stopping the daemon: the forced kill and the quit sequence. Thread-safe.
#pragma once

#include <functional>

namespace korvel {

// Kills the spawned daemon or, failing that, the one named in daemon.pid,
// then waits up to the port wait for the port to close.
void kill_daemon();

// Asks a healthy daemon to shut down, waits for the port, kills what is
// left, and finally calls `request_exit(0)`.
void run_quit_sequence(const std::function<void(int)>& request_exit);

}  // namespace korvel
