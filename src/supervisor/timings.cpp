#include "supervisor/timings.h"

#include <condition_variable>
#include <mutex>

namespace korvel {
namespace {
SupervisionTimings g_timings;

// The watchdog's alarm clock: the lock is held only to look at or set the flag.
std::mutex g_wake_lock;
std::condition_variable g_wake;
bool g_woken = false;
}  // namespace

const SupervisionTimings& timings() { return g_timings; }

void set_timings_for_testing(const SupervisionTimings& t) { g_timings = t; }

void watchdog_sleep() {
  std::unique_lock lock(g_wake_lock);
  // A monotonic wait: a suspended machine's sleep does not count, which is
  // why a resume wakes it.
  g_wake.wait_for(lock, g_timings.probe_period, [] { return g_woken; });
  g_woken = false;
}

void wake_watchdog() {
  {
    const std::lock_guard lock(g_wake_lock);
    g_woken = true;
  }
  g_wake.notify_all();
}

}  // namespace korvel
