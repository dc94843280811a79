// The watchdog keeps the daemon alive for the life of the process. It runs on
// a thread of its own and shares only the flags and what ensure_daemon and
// kill_daemon guard.
#pragma once

#include "daemon_client/probe.h"
#include "platform/clock.h"

namespace korvel {

// Runs until `quitting` is seen after a sleep.
void run_watchdog();

struct WatchdogState {
  platform::MonotonicClock::time_point next_launch_at;
  unsigned backoff_seconds;
  unsigned not_answering_count = 0;
  bool port_warning_given = false;
};

// Acts on one probe result: logs, kills or relaunches as the state says.
void watchdog_act(WatchdogState& state, DaemonHealth health);

}  // namespace korvel
