// An exception inside a launch (an allocation that fails) must not leave the
// launch owned: every later ensure_daemon would wait for it in vain.
#include <sys/wait.h>
#include <unistd.h>

#include <new>

#include "fault/allocation_fault.h"
#include "fault/fault_env.h"
#include "supervisor/launch.h"
#include "supervisor/timings.h"

namespace korvel::fault {
namespace {

using test::count;

class LaunchFaultTest : public FaultTest {};

enum Outcome { kLaunchFreed = 10, kLaunchLeftOwned, kNoFailure };

// In a child of its own, since some failures end a process at once (a
// destructor that allocates): ensure_daemon with its `n`th allocation
// failing, and what became of `launching`.
int outcome_of_failing_allocation(long n) {
  pid_t child = ::fork();
  if (child == 0) {
    fail_allocation_after(n);
    try {
      ensure_daemon();
    } catch (const std::bad_alloc&) {
      ::_exit(launching.load() ? kLaunchLeftOwned : kLaunchFreed);
    }
    ::_exit(disarm_allocation_failure() ? kNoFailure : kLaunchFreed);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 0;
}

// Fails each allocation of an ensure_daemon call in turn, the first to the
// last, with an empty daemon directory so that every attempt fails the same
// way; wherever the exception leaves the call, the launch is free again.
// Then a daemon is installed and the next call launches it at once instead of
// waiting for an owner that is gone.
TEST_F(LaunchFaultTest, AnAllocationFailureAnywhereLeavesTheLaunchFree) {
  SupervisionTimings t = test::fast_timings();
  t.launch_attempts = 2;
  set_timings_for_testing(t);

  int freed = 0;
  for (long n = 1;; ++n) {
    int outcome = outcome_of_failing_allocation(n);
    ASSERT_NE(outcome, kLaunchLeftOwned) << "launching left set by a failure of allocation " << n;
    ASSERT_NE(outcome, -1);
    if (outcome == kNoFailure) break;
    if (outcome == kLaunchFreed) ++freed;
    ASSERT_LT(n, 100000) << "ensure_daemon never ran without reaching the failure";
  }
  EXPECT_GT(freed, 0);

  dirs_.install_reference_daemon();
  set_timings_for_testing(test::fast_timings());
  EXPECT_TRUE(ensure_daemon()) << log();
  EXPECT_EQ(count(log(), test::kStartedLine), 1) << log();
}

}  // namespace
}  // namespace korvel::fault
