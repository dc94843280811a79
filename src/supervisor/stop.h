// Stopping the daemon: the forced kill and the quit sequence. Thread-safe.
#pragma once

#include <chrono>
#include <functional>

namespace korvel {

// Kills the spawned daemon or, failing that, the one named in daemon.pid,
// then waits up to the port wait for the port to close.
void kill_daemon();

// One shutdown request to the daemon if a probe finds it healthy, the probe
// and the request together within `bound`; waits for nothing else and kills
// nothing. Whether the request was sent.
bool request_daemon_shutdown(std::chrono::milliseconds bound);

// Asks a healthy daemon to shut down, waits for the port, kills what is
// left, and finally calls `request_exit(0)`.
void run_quit_sequence(const std::function<void(int)>& request_exit);

}  // namespace korvel
