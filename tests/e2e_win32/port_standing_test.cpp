// The WebView2 window when the daemon port stops proving itself and proves
// itself again, as the watchdog of the program's test build sees it with a
// short period: the viewer gives way to the boot page, which comes again
// once the daemon proves itself.
#include <gtest/gtest.h>
#include <windows.h>

#include "shell_harness.h"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 30s;

int times_recorded(const KorvelInstall& install, const std::string& line) {
  int n = 0;
  for (const auto& l : install.webview_record()) n += l == line ? 1 : 0;
  return n;
}

std::string call_ensure(int id) {
  return "{\"id\":" + std::to_string(id) +
         ",\"doc\":\"d0c\",\"name\":\"ensure_daemon_and_url\",\"args\":null}";
}

TEST(PortStandingTest, TheViewerLeavesAPortThatStopsProvingItselfAndComesBack) {
  ScopedEnv period(L"KORVEL_TEST_PROBE_PERIOD_MS", L"300");
  KorvelInstall install(WebView2Dll::kStandIn, ProgramBuild::kTesting);
  auto korvel = install.start();
  ASSERT_TRUE(korvel);
  ASSERT_TRUE(install.webview_recorded("shown " + kBootPage, kLimit)) << install.daemon_log();
  ASSERT_TRUE(play_webview("message\t" + kBootPage + "\t" + call_ensure(1)));
  ASSERT_TRUE(eventually([&] { return install.count_requests("POST /api/login-code") == 1; },
                         kLimit));
  ASSERT_TRUE(play_webview("navigate\t" + install.viewer_url(1)));
  ASSERT_TRUE(install.webview_recorded("shown " + install.viewer_url(1), kLimit));
  // The launch that started the daemon may not have seen it prove itself yet:
  // another caller's probe let the boot page through first. Changed before
  // then, the token would hold that launch, and the watchdog behind it, for
  // the whole health wait. A few probes more and the launch is over.
  const int probes = install.count_requests("GET /healthz");
  ASSERT_TRUE(eventually([&] { return install.count_requests("GET /healthz") >= probes + 3; },
                         kLimit));

  // The daemon goes on answering with the proof of a token that is no longer
  // this user's: to Korvel, a program that cannot prove it is the daemon.
  const fs::path token = install.data_dir() / "viewer-token";
  const std::string kept = read_text(token);
  write_text(token, std::string(64, 'f') + "\n");
  ASSERT_TRUE(eventually(
      [&] { return install.daemon_log().find("can't prove it's Korvel's daemon") != std::string::npos; },
      kLimit))
      << install.daemon_log();
  EXPECT_TRUE(eventually([&] { return times_recorded(install, "shown " + kBootPage) == 2; }, kLimit))
      << install.daemon_log();

  // Proven again: the boot page loads once more and brings the viewer back.
  write_text(token, kept);
  EXPECT_TRUE(eventually([&] { return times_recorded(install, "shown " + kBootPage) == 3; }, kLimit))
      << install.daemon_log();
  EXPECT_TRUE(korvel->running());
}

}  // namespace
}  // namespace korvel::test
