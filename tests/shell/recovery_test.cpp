// The viewer window's answer to process failures, without an engine: each
// case is a series of reports at given times and the action each one gets.
#include "shell/recovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::recovery {
namespace {

// Drives a `Recovery` object with failures at made-up times and checks the decision it returns: an
// action, a log line and a delay. Each object keeps a history of what it was told, so the order of
// reports and their rising times decide the outcome, and a test that needs a clean history makes a
// new object. The first test checks actions against a table of series; the later ones check
// wording and the pause before a reload. The one-letter constants keep the rows of that table
// short.
constexpr Action N = Action::kNone;
constexpr Action L = Action::kReload;
constexpr Action R = Action::kRestart;
constexpr Action G = Action::kGiveUp;

// One step of a series. Times are in seconds from the start of the series and rise from row to
// row, because each answer depends on the reports before it.
struct Report {
  Failure failure;
  std::uint64_t at_s;
  Action expected;
};

TEST(Recovery, ActionsForSeriesOfReports) {
  constexpr auto kBrowser = Failure::kBrowserExited;
  constexpr auto kRenderer = Failure::kRendererExited;
  // One such report asks for nothing. Five close together do: reports at 0, 3, 6, 9 and 12 s give
  // a reload at 12, and the one at 15 starts a new count. The 11 s gap between 9 and 20 also
  // starts a new count.
  constexpr auto kHung = Failure::kRendererUnresponsive;
  constexpr auto kGpu = Failure::kGpuExited;
  constexpr auto kHelper = Failure::kHelperExited;
  // Counted together with process exits: loads at 0 and 20 s and a renderer exit at 10 s use up
  // the minute's three recoveries, so the load failure at 30 s gives up.
  constexpr auto kLoad = Failure::kViewerLoadFailed;
  static const struct {
    const char* name;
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
      // The runtime brings GPU processes back; they spend no budget.
      {"GPU processes that keep ending",
       {{kGpu, 0, N},
        {kGpu, 1, N},
        {kGpu, 2, N},
        {kRenderer, 3, L},
        {kGpu, 4, N},
        {kRenderer, 5, L},
        {kRenderer, 6, L},
        {kGpu, 7, N}}},
      {"a fourth recovery within the minute",
       {{kBrowser, 0, R}, {kRenderer, 10, L}, {kRenderer, 20, L}, {kRenderer, 30, G}}},
      {"failed viewer loads share the budget",
       {{kLoad, 0, L}, {kRenderer, 10, L}, {kLoad, 20, L}, {kLoad, 30, G}}},
      {"recoveries a third of a minute apart",
       {{kRenderer, 0, L}, {kRenderer, 21, L}, {kRenderer, 42, L}, {kRenderer, 63, L}}},
      // Slow failures: the eleventh within ten minutes spends the budget,
      // and one that came eleven minutes after the first does not.
      {"a renderer that ends every 25 s",
       {{kRenderer, 0, L},
        {kRenderer, 25, L},
        {kRenderer, 50, L},
        {kRenderer, 75, L},
        {kRenderer, 100, L},
        {kBrowser, 125, R},
        {kRenderer, 150, L},
        {kRenderer, 175, L},
        {kRenderer, 200, L},
        {kRenderer, 225, L},
        {kRenderer, 250, G}}},
      {"ten every ten minutes",
       {{kRenderer, 0, L},
        {kRenderer, 60, L},
        {kRenderer, 120, L},
        {kRenderer, 180, L},
        {kRenderer, 240, L},
        {kRenderer, 300, L},
        {kRenderer, 360, L},
        {kRenderer, 420, L},
        {kRenderer, 480, L},
        {kRenderer, 540, L},
        {kRenderer, 601, L},
        {kRenderer, 661, L}}},
  };
  for (const auto& c : cases) {
    // A new object for every series, or the recoveries of one case would count against the next.
    Recovery recovery;
    for (std::size_t i = 0; i < c.reports.size(); ++i) {
      const Report& report = c.reports[i];
      // The table holds seconds and `on_failure` takes milliseconds. The kind, 9, is arbitrary
      // here, since this test doesn't compare the wording.
      const Decision decision = recovery.on_failure(report.failure, 9, report.at_s * 1000);
      EXPECT_EQ(decision.action, report.expected) << c.name << ", report " << i;
      // The log must be empty exactly when an unresponsive report leads to no action. GPU and
      // helper exits lead to none either, yet must still leave a line.
      EXPECT_EQ(decision.log.empty(), decision.action == N && report.failure == kHung)
          << c.name << ", report " << i << ": " << decision.log;
    }
  }
}

TEST(Recovery, LinesNameTheFailure) {
  Recovery recovery;
  EXPECT_EQ(recovery.on_failure(Failure::kRendererExited, 1, 0).log,
            "the viewer window's web page process ended (kind 1); loading the boot page again");
  EXPECT_EQ(recovery.on_failure(Failure::kBrowserExited, 0, 1).log,
            "the viewer window's browser process ended; starting WebView2 again");
  // The third recovery, unchecked, fills the minute's budget so that the next report gives up.
  recovery.on_failure(Failure::kRendererExited, 1, 2);
  EXPECT_EQ(recovery.on_failure(Failure::kRendererExited, 1, 3).log,
            "the viewer window keeps failing: the viewer window's web page process ended (kind 1), "
            "after 3 "
            "recoveries within 60 s");
  Recovery slow;
  // Recoveries 30 s apart, from 0 to 270 s, stay below three in a minute, so only the ten-minute
  // limit can end the series. The report at 300 s is the eleventh and finds ten before it.
  for (std::uint64_t at = 0; at < 10; ++at)
    slow.on_failure(Failure::kRendererExited, 1, at * 30'000);
  EXPECT_EQ(slow.on_failure(Failure::kRendererExited, 1, 300'000).log,
            "the viewer window keeps failing: the viewer window's web page process ended (kind 1), "
            "after 10 "
            "recoveries within 600 s");
  // This object has already given up, yet GPU exits are still logged and counted from one.
  EXPECT_EQ(recovery.on_failure(Failure::kGpuExited, 6, 4).log,
            "the viewer window's GPU process ended (kind 6, 1 time so far)");
  EXPECT_EQ(recovery.on_failure(Failure::kGpuExited, 6, 5).log,
            "the viewer window's GPU process ended (kind 6, 2 times so far)");
  EXPECT_EQ(Recovery().on_failure(Failure::kViewerLoadFailed, 12, 0).log,
            "the viewer did not load in the viewer window (web error status 12); loading the "
            "boot page again");
}

// A reload soon after the last recovery waits first, on either engine.
TEST(Recovery, AQuickRepeatWaitsOnEitherEngine) {
  Recovery webkit(Engine::kWebKitGtk);
  EXPECT_EQ(webkit.on_failure(Failure::kRendererExited, 1, 0).delay_ms, 0u);
  // Nine seconds after the previous recovery counts as soon; the next report comes eleven seconds
  // after this one and gets no pause.
  EXPECT_EQ(webkit.on_failure(Failure::kViewerLoadFailed, 0, 9'000, "Connection reset").delay_ms,
            kQuickRepeatPauseMs);
  EXPECT_EQ(webkit.on_failure(Failure::kRendererExited, 2, 20'000).delay_ms, 0u);
  Recovery webview2;
  webview2.on_failure(Failure::kRendererExited, 1, 0);
  // Only one millisecond after a reload, but a browser exit calls for a restart, and that doesn't
  // wait.
  EXPECT_EQ(webview2.on_failure(Failure::kBrowserExited, 0, 1).delay_ms, 0u);
}

// The same event is the same line on both engines; only what one engine
// alone tells (WebKit's reason or error message, WebView2's kind or web
// error status) follows in parentheses.
TEST(Recovery, EitherEngineLogsAnEventInTheSameWords) {
  static const struct {
    Failure failure;
    // WebKitGTK's line turns the number into words for a process exit, 0 into "crashed", while
    // WebView2's prints it as it is. For a failed load WebKitGTK shows the detail text and the 12
    // appears only in WebView2's line.
    int kind;
    const char* webkit_detail;
    const char* webkit;
    const char* webview2;
  } cases[] = {
      {Failure::kRendererExited, 0, "",
       "the viewer window's web page process ended (crashed); loading the boot page again",
       "the viewer window's web page process ended (kind 0); loading the boot page again"},
      {Failure::kRendererExited, 1, "",
       "the viewer window's web page process ended (it exceeded its memory limit); loading the "
       "boot page again",
       "the viewer window's web page process ended (kind 1); loading the boot page again"},
      {Failure::kViewerLoadFailed, 12, "Connection reset",
       "the viewer did not load in the viewer window (Connection reset); loading the boot page "
       "again",
       "the viewer did not load in the viewer window (web error status 12); loading the boot "
       "page again"},
  };
  for (const auto& c : cases) {
    // Temporary objects make every report the first of its history, so no line turns into the
    // give-up one.
    EXPECT_EQ(Recovery(Engine::kWebKitGtk).on_failure(c.failure, c.kind, 0, c.webkit_detail).log,
              c.webkit);
    EXPECT_EQ(Recovery(Engine::kWebView2).on_failure(c.failure, c.kind, 0).log, c.webview2);
  }
  // So are the budget's last words.
  Recovery webkit(Engine::kWebKitGtk);
  Recovery webview2(Engine::kWebView2);
  // Three recoveries at 0, 1 and 2 ms use up both budgets. The kinds differ, 0 and 1, so the last
  // lines below differ only in their parentheses.
  for (std::uint64_t at = 0; at < 3; ++at) {
    webkit.on_failure(Failure::kRendererExited, 0, at);
    webview2.on_failure(Failure::kRendererExited, 1, at);
  }
  EXPECT_EQ(webkit.on_failure(Failure::kRendererExited, 0, 3).log,
            "the viewer window keeps failing: the viewer window's web page process ended "
            "(crashed), after 3 recoveries within 60 s");
  EXPECT_EQ(webview2.on_failure(Failure::kRendererExited, 1, 3).log,
            "the viewer window keeps failing: the viewer window's web page process ended "
            "(kind 1), after 3 recoveries within 60 s");
}

}  // namespace
}  // namespace korvel::recovery
