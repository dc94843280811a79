// The boot page's first command, started before the page asks: the work runs
// at once, the first call takes its answer, and every later call runs afresh.
#include <gtest/gtest.h>

#include <string>

#include "daemon_client/probe.h"
#include "shell/boot_command.h"
#include "support/supervision_fixture.h"

namespace korvel {
namespace {

class BootCommandTest : public test::SupervisionFixture {};

std::string login_code(const CommandOutcome& outcome) {
  const auto at = outcome.text.find("#code=");
  return at == std::string::npos ? std::string() : outcome.text.substr(at + 6);
}

TEST_F(BootCommandTest, TheFirstCallTakesTheAnswerStartedEarly) {
  dirs_.install_reference_daemon();
  start_boot_command_early();
  // Nobody asked yet, and the daemon comes up.
  ASSERT_TRUE(test::eventually([] { return probe_daemon_health() == DaemonHealth::Healthy; }))
      << log();

  const CommandOutcome first = run_boot_command();
  const CommandOutcome second = run_boot_command();
  ASSERT_TRUE(first.ok) << first.text;
  ASSERT_TRUE(second.ok) << second.text;
  EXPECT_FALSE(login_code(first).empty()) << first.text;
  EXPECT_FALSE(login_code(second).empty()) << second.text;
  // A one-time code is never handed out twice.
  EXPECT_NE(login_code(first), login_code(second));
}

}  // namespace
}  // namespace korvel
