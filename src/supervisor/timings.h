// Every interval and limit of the supervision. Production code runs with the
// defaults; tests install shorter ones before starting any thread.
#pragma once

#include <chrono>

namespace korvel {

struct SupervisionTimings {
  // Poll period of every wait for the daemon to come up or go away.
  std::chrono::milliseconds poll{250};
  // Wait for health after each launch attempt.
  std::chrono::milliseconds health_wait{std::chrono::seconds(60)};
  int launch_attempts = 4;
  // How long a caller waits for a launch owned by another caller.
  std::chrono::milliseconds waiter_limit{std::chrono::seconds(240)};
  // Wait for the port to close after a kill or a shutdown request.
  std::chrono::milliseconds port_wait{std::chrono::seconds(5)};
  std::chrono::milliseconds connect_limit{400};
  std::chrono::milliseconds send_timeout{std::chrono::seconds(2)};
  std::chrono::milliseconds probe_read_timeout{std::chrono::seconds(5)};
  std::chrono::milliseconds request_read_timeout{std::chrono::seconds(3)};
  // Watchdog: sleep before each probe, and the relaunch back-off. The back-off
  // is counted in whole units (seconds in production) so the log shows the
  // same numbers whatever the unit.
  std::chrono::milliseconds probe_period{std::chrono::seconds(15)};
  unsigned backoff_first = 15;
  unsigned backoff_max = 300;
  std::chrono::milliseconds backoff_unit{std::chrono::seconds(1)};
  // NotAnswering probes tolerated before the watchdog kills the daemon.
  unsigned not_answering_tolerated = 2;
  // Windows: how long a notification area that does not take the tray icon
  // is asked again every few seconds (at login it may come late), and how
  // often after that, calmly, for the rest of the run.
  std::chrono::milliseconds tray_wait{std::chrono::minutes(3)};
  std::chrono::milliseconds tray_calm_retry{std::chrono::minutes(1)};
};

const SupervisionTimings& timings();

// Only for tests, before any supervision thread runs.
void set_timings_for_testing(const SupervisionTimings& t);

// The watchdog's sleep before each probe: the probe period, or less when
// wake_watchdog() is called meanwhile. A wake while the watchdog is busy is
// kept for its next sleep, which then ends at once: none is lost.
void watchdog_sleep();

// Ends the watchdog's present or next sleep. Any thread, any time: the quit
// (so the watchdog ends at once) and a resume from sleep (so it probes now).
void wake_watchdog();

}  // namespace korvel
