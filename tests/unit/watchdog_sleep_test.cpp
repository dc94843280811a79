// The watchdog's sleep between probes, on both platforms: the full period
// unless woken, at once when woken, and a wake is never lost to a watchdog
// that was busy when it came.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "supervisor/timings.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WatchdogSleepTest : public ::testing::Test {
 protected:
  void SetUp() override { period(60s); }
  void TearDown() override { set_timings_for_testing(SupervisionTimings{}); }

  static void period(std::chrono::milliseconds p) {
    SupervisionTimings t;
    t.probe_period = p;
    set_timings_for_testing(t);
  }
  // How long one sleep took.
  static std::chrono::milliseconds slept() {
    const auto start = Clock::now();
    watchdog_sleep();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }
};

TEST_F(WatchdogSleepTest, SleepsThePeriodWhenNothingWakesIt) {
  period(300ms);
  EXPECT_GE(slept(), 300ms);
}

TEST_F(WatchdogSleepTest, AWakeDuringTheSleepEndsItAtOnce) {
  std::thread waker([] {
    std::this_thread::sleep_for(200ms);
    wake_watchdog();
  });
  const auto took = slept();
  waker.join();
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
}

TEST_F(WatchdogSleepTest, AWakeWhileBusyEndsTheNextSleepOnlyAndOnce) {
  // Two wakes before the sleep count as one: the sleep after it is whole again.
  wake_watchdog();
  wake_watchdog();
  EXPECT_LT(slept(), 5s);
  period(300ms);
  EXPECT_GE(slept(), 300ms);
}

}  // namespace
}  // namespace korvel
