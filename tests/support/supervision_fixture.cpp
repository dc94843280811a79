/*
 * SetUp points the supervision code at private directories and a free port; TearDown sets
 * `quitting` before it kills any process.
 */
#include "support/supervision_fixture.h"

#include "supervisor/launch.h"

namespace korvel::test {

void SupervisionFixture::SetUp() {
  quitting = false;
  launching = false;
  set_timings_for_testing(fast_timings());
  dirs_.use();
  port_ = free_port();
  dirs_.write_port(port_);
}

void SupervisionFixture::TearDown() {
  quitting = true;
  kill_spawned_daemon();
  kill_processes_in(dirs_.root);
}

}  // namespace korvel::test
