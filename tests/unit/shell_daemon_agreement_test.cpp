// The shell and the reference daemon read the same bytes the same way: a
// viewer token with non-ASCII characters proves the daemon, gets a login
// code and ends it, all through the shell's own requests.
#include <gtest/gtest.h>

#include <string>

#include "daemon_client/probe.h"
#include "daemon_client/viewer_url.h"
#include "supervisor/launch.h"
#include "supervisor/stop.h"
#include "support/supervision_fixture.h"

namespace korvel {
namespace {

using test::count;

class AgreementTest : public test::SupervisionFixture {};

TEST_F(AgreementTest, ANonAsciiTokenWorksForEveryRequest) {
  const std::string token =
      "schl\xC3\xBCssel-\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87-" + std::string(32, '5');
  test::write_text(dirs_.data_dir / "viewer-token", token + "\n");
  dirs_.install_reference_daemon();
  ASSERT_TRUE(ensure_daemon()) << log();
  // The daemon kept the token it found instead of writing its own.
  EXPECT_EQ(test::read_text(dirs_.data_dir / "viewer-token"), token + "\n");

  const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/";
  EXPECT_EQ(viewer_url().rfind(base + "#code=", 0), 0u);

  int status = -1;
  run_quit_sequence([&](int code) { status = code; });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(probe_daemon_health(), DaemonHealth::NotRunning);
  // The shutdown request was honoured: nothing had to be killed by pid.
  EXPECT_EQ(count(log(), "korvel daemon stopping (shutdown requested)"), 1) << log();
  EXPECT_EQ(count(log(), test::kKillingFromPidFileLine), 0) << log();
}

}  // namespace
}  // namespace korvel
