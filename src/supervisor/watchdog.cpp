/*
 * Loops for the life of the process: sleep, probe the daemon's port, act on the result. The loop
 * owns the WatchdogState that carries counts, back-off and the warning flag from one probe to the
 * next, so these need no lock. Only the listener is shared, through an atomic pointer.
 */
#include "supervisor/watchdog.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "supervisor/launch.h"
#include "supervisor/log.h"
#include "supervisor/stop.h"
#include "supervisor/timings.h"

namespace korvel {
namespace {

using Clock = platform::MonotonicClock;

std::atomic<PortStandingListener> g_standing_listener{nullptr};

// Loads the pointer once, so a listener cleared meanwhile can't turn null between the test and the
// call.
void tell(PortStanding standing) {
  if (PortStandingListener listener = g_standing_listener.load()) listener(standing);
}

void on_not_answering(WatchdogState& state) {
  // A daemon that is still booting is the launch's business, not ours.
  if (launching.load()) return;
  // With 2 tolerated, the first two such probes only count and the third kills.
  if (state.not_answering_count >= timings().not_answering_tolerated) {
    append_log_line("daemon is not answering /healthz — killing it");
    kill_daemon();
    state.not_answering_count = 0;
  } else {
    ++state.not_answering_count;
  }
}

void on_not_running(WatchdogState& state) {
  const auto& t = timings();
  state.not_answering_count = 0;
  if (Clock::now() < state.next_launch_at || launching.load()) return;
  if (ensure_daemon()) {
    state.backoff_seconds = t.backoff_first;
    return;
  }
  append_log_line("daemon failed to start; retrying in " + std::to_string(state.backoff_seconds) +
                  "s");
  state.next_launch_at = Clock::now() + state.backoff_seconds * t.backoff_unit;
  // Repeated failures wait 15, 30, 60, 120, 240, then 300 units; the launch itself comes with the
  // first NotRunning probe after that.
  state.backoff_seconds = std::min(state.backoff_seconds * 2, t.backoff_max);
}

}  // namespace

void watchdog_act(WatchdogState& state, DaemonHealth health) {
  switch (health) {
    case DaemonHealth::Healthy:
      if (state.port_warning_given) tell(PortStanding::kProven);
      state.backoff_seconds = timings().backoff_first;
      state.not_answering_count = 0;
      state.port_warning_given = false;
      break;
    case DaemonHealth::NotAnswering:
      on_not_answering(state);
      break;
    case DaemonHealth::NotOurs:
      // The flag outlasts NotRunning and NotAnswering; only Healthy clears it, so a foreign
      // program that comes and goes is reported once.
      if (!state.port_warning_given) {
        append_log_line("the daemon port is held by a program that can't prove it's Korvel's daemon");
        tell(PortStanding::kNotOurs);
      }
      state.port_warning_given = true;
      break;
    case DaemonHealth::NotRunning:
      on_not_running(state);
      break;
  }
}

void set_port_standing_listener(PortStandingListener listener) {
  g_standing_listener.store(listener);
}

void run_watchdog() {
  ensure_daemon();
  WatchdogState state{Clock::now(), timings().backoff_first};
  for (;;) {
    watchdog_sleep();
    // Checked before probing, so a wake for quitting starts no further launch or kill.
    if (quitting.load()) return;
    watchdog_act(state, probe_daemon_health());
  }
}

}  // namespace korvel
