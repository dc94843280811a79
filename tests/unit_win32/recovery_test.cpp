// The WebView2 window's answer to process failures, without WebView2: each
// case is a series of reports at given times and the action each one gets.
#include "shell/win32/recovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::webview_recovery {
namespace {

constexpr Action N = Action::kNone;
constexpr Action L = Action::kReload;
constexpr Action R = Action::kRestart;
constexpr Action G = Action::kGiveUp;

// One step of a series: what is reported, when in seconds from the start of the case, and the
// action that must come back for it.
struct Report {
  Failure failure;
  std::uint64_t at_s;
  Action expected;
};

TEST(Recovery, ActionsForSeriesOfReports) {
  constexpr auto kBrowser = Failure::kBrowserExited;
  constexpr auto kRenderer = Failure::kRendererExited;
  constexpr auto kHung = Failure::kRendererUnresponsive;
  constexpr auto kGpu = Failure::kGpuExited;
  constexpr auto kHelper = Failure::kHelperExited;
  constexpr auto kLoad = Failure::kViewerLoadFailed;
  // Unresponsive reports 3 s apart form a run, and the fifth, at 12 s, reloads. A gap of 11 s (9
  // to 20) starts the count again, so the report at 23 is only the second. GPU exits at 0, 30 and
  // 60 s count together and restart; exits 61 s apart do not.
  static const struct {
    const char* name;
    // Reloads and restarts share one budget of three within a minute: after 0, 10 and 20 s, the
    // failure at 30 s gives up. With 0, 21, 42 and 63 s, the first has dropped out by the fourth,
    // which still reloads.
    std::vector<Report> reports;
  } cases[] = {
      {"renderer ended", {{kRenderer, 0, L}}},
      {"browser ended", {{kBrowser, 0, R}}},
      {"helper ended", {{kHelper, 0, N}, {kHelper, 1, N}, {kHelper, 2, N}, {kHelper, 3, N}}},
      {"five unresponsive reports in a row",
       {{kHung, 0, N},
        {kHung, 3, N},
        {kHung, 6, N},
        {kHung, 9, N},
        {kHung, 12, L},
        {kHung, 15, N}}},
      {"a pause means the page answered",
       {{kHung, 0, N},
        {kHung, 3, N},
        {kHung, 6, N},
        {kHung, 9, N},
        {kHung, 20, N},
        {kHung, 23, N}}},
      {"a GPU process that keeps ending",
       {{kGpu, 0, N}, {kGpu, 30, N}, {kGpu, 60, R}, {kGpu, 70, N}}},
      {"GPU ends far apart", {{kGpu, 0, N}, {kGpu, 61, N}, {kGpu, 122, N}}},
      {"a fourth recovery within the minute",
       {{kBrowser, 0, R}, {kRenderer, 10, L}, {kRenderer, 20, L}, {kRenderer, 30, G}}},
      {"failed viewer loads share the budget",
       {{kLoad, 0, L}, {kRenderer, 10, L}, {kLoad, 20, L}, {kLoad, 30, G}}},
      {"recoveries a third of a minute apart",
       {{kRenderer, 0, L}, {kRenderer, 21, L}, {kRenderer, 42, L}, {kRenderer, 63, L}}},
  };
  for (const auto& c : cases) {
    // New for each case, so no run or spent budget carries over from the one before.
    Recovery recovery;
    for (std::size_t i = 0; i < c.reports.size(); ++i) {
      const Report& report = c.reports[i];
      // on_failure takes milliseconds, the table holds seconds.
      const Decision decision = recovery.on_failure(report.failure, 9, report.at_s * 1000);
      EXPECT_EQ(decision.action, report.expected) << c.name << ", report " << i;
      // Only an unresponsive report that leads to no action goes unlogged. Helper and GPU exits
      // have a line even when nothing is done about them.
      EXPECT_EQ(decision.log.empty(), decision.action == N && report.failure == kHung)
          << c.name << ", report " << i << ": " << decision.log;
    }
  }
}

TEST(Recovery, LinesNameTheFailure) {
  // Shared by the next four reports, at 0 to 3 ms: the first three use up the budget, so the
  // fourth gets the line for giving up.
  Recovery recovery;
  EXPECT_EQ(recovery.on_failure(Failure::kRendererExited, 1, 0).log,
            "the viewer window's web page process ended (kind 1); loading the boot page again");
  EXPECT_EQ(recovery.on_failure(Failure::kBrowserExited, 0, 1).log,
            "the viewer window's WebView2 browser process ended; starting WebView2 again");
  // Needed only as the third recovery.
  recovery.on_failure(Failure::kRendererExited, 1, 2);
  EXPECT_EQ(recovery.on_failure(Failure::kRendererExited, 1, 3).log,
            "WebView2 keeps failing: the viewer window's web page process ended (kind 1), after 3 "
            "recoveries within 60 s");
  // A new Recovery, because the budget of the one above is spent.
  EXPECT_EQ(Recovery().on_failure(Failure::kViewerLoadFailed, 12, 0).log,
            "the viewer did not load in the viewer window (web error status 12); loading the "
            "boot page again");
}

}  // namespace
}  // namespace korvel::webview_recovery
