// The watchdog keeps the daemon alive for the life of the process. It runs on
// a thread of its own and shares only the flags and what ensure_daemon and
// kill_daemon guard.
#pragma once

#include "daemon_client/probe.h"
#include "platform/clock.h"

namespace korvel {

// Runs until `quitting` is seen after a sleep (wake_watchdog ends one early).
void run_watchdog();

struct WatchdogState {
  platform::MonotonicClock::time_point next_launch_at;
  unsigned backoff_seconds;
  unsigned not_answering_count = 0;
  bool port_warning_given = false;
};

// Acts on one probe result: logs, kills or relaunches as the state says.
void watchdog_act(WatchdogState& state, DaemonHealth health);

// Who answers on the daemon port, as the watchdog sees it change: kNotOurs
// when a program without the proof is first seen there, kProven when the
// daemon proves itself again after that.
enum class PortStanding { kNotOurs, kProven };

// Told each change on the watchdog thread, so it only hands it on; nullptr
// for none. Any thread, any time.
using PortStandingListener = void (*)(PortStanding);
void set_port_standing_listener(PortStandingListener listener);

}  // namespace korvel
