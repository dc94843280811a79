#include "supervisor/stop.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "daemon_client/loopback.h"
#include "daemon_client/probe.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "supervisor/launch.h"
#include "supervisor/log.h"
#include "supervisor/state_files.h"
#include "supervisor/timings.h"

namespace korvel {
namespace {

using Clock = platform::MonotonicClock;

void wait_for_port_to_close() {
  const auto& t = timings();
  const auto deadline = Clock::now() + t.port_wait;
  for (;;) {
    if (probe_daemon_health() == DaemonHealth::NotRunning) return;
    if (Clock::now() >= deadline) return;
    std::this_thread::sleep_for(t.poll);
  }
}

// A launch that looked at `quitting` just before it was set may still start a
// daemon. Once it sees the flag it kills what it started and lets go of the
// launch; wait for that, so no daemon of ours outlives the exit.
void wait_for_launch_to_end() {
  const auto& t = timings();
  const auto deadline = Clock::now() + t.port_wait + t.probe_read_timeout;
  while (launching.load() && Clock::now() < deadline) std::this_thread::sleep_for(t.poll);
}

// The last process id whose kill was refused. A stale daemon.pid is met again
// at every kill until something rewrites it; the reason is worth one line.
std::atomic<std::uint64_t> g_last_refused_pid{~std::uint64_t{0}};

void kill_by_pid_file() {
  auto pid = read_daemon_pid();
  if (!pid) return;
  append_log_line("killing daemon from daemon.pid (pid " + std::to_string(*pid) + ")");
  auto refusal = platform::kill_node_process(*pid);
  if (!refusal) return;
  if (g_last_refused_pid.exchange(*pid) == *pid) return;
  append_log_line("left pid " + std::to_string(*pid) + " alone: " + *refusal);
}

}  // namespace

void kill_daemon() {
  if (!kill_spawned_daemon()) kill_by_pid_file();
  wait_for_port_to_close();
}

bool request_daemon_shutdown(std::chrono::milliseconds bound) {
  const auto& t = timings();
  const auto deadline = Clock::now() + bound;
  // Each exchange gets the connect limit and what is left of the bound after
  // it, so that the two of them cannot run past it.
  auto target = [&](std::chrono::milliseconds connect_share) {
    LoopbackTarget to;
    to.port = read_daemon_port();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    to.connect_limit = std::max(std::chrono::milliseconds(1), std::min(t.connect_limit, connect_share));
    to.send_timeout = std::max(std::chrono::milliseconds(1), std::min(t.send_timeout, left));
    to.read_timeout = std::max(std::chrono::milliseconds(1), left - to.connect_limit);
    return to;
  };
  // The probe may take half of the bound; the request the rest.
  LoopbackTarget probe_target = target(bound / 4);
  probe_target.read_timeout = std::max(std::chrono::milliseconds(1),
                                       std::min(probe_target.read_timeout, bound / 4));
  if (probe_health(probe_target, read_viewer_token) != DaemonHealth::Healthy) return false;
  auto token = read_viewer_token();
  if (!token || Clock::now() >= deadline) return false;
  std::string authorization = bearer_authorization(*token);
  platform::wipe_secret(*token);
  loopback_exchange(target(bound / 4), "POST", "/api/shutdown", authorization);
  platform::wipe_secret(authorization);
  return true;
}

void run_quit_sequence(const std::function<void(int)>& request_exit) {
  const DaemonHealth first = probe_daemon_health();
  if (first == DaemonHealth::Healthy) {
    if (auto token = read_viewer_token()) {
      std::string authorization = bearer_authorization(*token);
      platform::wipe_secret(*token);
      loopback_request("POST", "/api/shutdown", authorization, timings().request_read_timeout);
      platform::wipe_secret(authorization);
    }
  }
  wait_for_port_to_close();
  wait_for_launch_to_end();
  const DaemonHealth last = probe_daemon_health();
  const bool killed = kill_spawned_daemon();
  // Only a daemon that proved itself is ever killed by pid: a foreign program
  // or a silent listener on the port is left alone.
  if (first == DaemonHealth::Healthy && last != DaemonHealth::NotRunning && !killed) {
    kill_daemon();
  }
  request_exit(0);
}

}  // namespace korvel
