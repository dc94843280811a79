/*
 * Decides what follows a reported failure. on_failure first words the event with describe, then
 * either answers with a log line alone or passes the event to recover, which charges it to the
 * budget shared by reloads and restarts. Unresponsive reports must first build up a streak, and
 * GPU exits are only counted. Times are unsigned and subtracted directly, so `now` must never run
 * backwards between calls.
 */
#include "shell/recovery.h"

#include <algorithm>

namespace korvel::recovery {
namespace {

// WebKit's WebKitWebProcessTerminationReason, as its numbers stand.
constexpr int kWebKitCrashed = 0;
constexpr int kWebKitExceededMemory = 1;

}  // namespace

int Recovery::Streak::add(std::uint64_t now, std::uint64_t gap) {
  // A gap of exactly `gap` still continues the streak; only a longer one starts again at 1.
  // Reports at 0, 4, 8, 12 and 16 s count to five.
  if (count > 0 && now - last > gap) count = 0;
  last = now;
  return ++count;
}

Decision Recovery::recover(Action action, const std::string& failure, std::uint64_t now) {
  // Read before this recovery is added, since back() would otherwise be `now` itself and every
  // reload would look like a quick repeat.
  const bool soon = !recoveries_.empty() && now - recoveries_.back() < kQuickRepeatMs;
  // Dropping times older than the long window keeps the list short and lets its size serve as the
  // count for that window.
  std::erase_if(recoveries_, [now](std::uint64_t at) { return now - at > kSlowRecoveryWindowMs; });
  recoveries_.push_back(now);
  const auto recent =
      std::count_if(recoveries_.begin(), recoveries_.end(),
                    [now](std::uint64_t at) { return now - at <= kRecoveryWindowMs; });
  const auto spent = [&](int most, std::uint64_t window) {
    return Decision{Action::kGiveUp, "the viewer window keeps failing: " + failure + ", after " +
                                         std::to_string(most) + " recoveries within " +
                                         std::to_string(window / 1000) + " s"};
  };
  // The current recovery is already in the list, so three within 60 s go through and the fourth
  // gives up. An attempt that gives up stays listed and counts against later ones.
  if (recent > kMaxRecoveries) return spent(kMaxRecoveries, kRecoveryWindowMs);
  if (std::ssize(recoveries_) > kMaxSlowRecoveries) {
    return spent(kMaxSlowRecoveries, kSlowRecoveryWindowMs);
  }
  // A restart carries no delay; only a reload waits, 3 s when the last recovery was under 10 s
  // ago.
  if (action == Action::kRestart) return {action, failure + "; starting WebView2 again"};
  return {action, failure + "; loading the boot page again", soon ? kQuickRepeatPauseMs : 0};
}

// The event in the same words on either engine; what only one engine tells
// (WebKit's reason, WebView2's kind, either's word on a failed load) follows
// in parentheses.
std::string Recovery::describe(Failure failure, int kind, std::string_view detail) const {
  std::string event;
  switch (failure) {
    case Failure::kBrowserExited:
      return "the viewer window's browser process ended";
    case Failure::kRendererExited:
      event = "the viewer window's web page process ended";
      break;
    case Failure::kRendererUnresponsive:
      event = "the viewer window's web page stopped responding";
      break;
    case Failure::kGpuExited:
      // Its count follows in the line.
      return "the viewer window's GPU process ended";
    case Failure::kViewerLoadFailed:
      event = "the viewer did not load in the viewer window";
      break;
    case Failure::kHelperExited:
      event = "a helper process of the viewer window ended";
      break;
  }
  if (engine_ == Engine::kWebView2) {
    // A failed load's number is a web error status here, not a process-failed kind, so it is
    // labelled apart.
    if (failure == Failure::kViewerLoadFailed) {
      return event + " (web error status " + std::to_string(kind) + ")";
    }
    return event + " (kind " + std::to_string(kind) + ")";
  }
  if (failure == Failure::kViewerLoadFailed) {
    return detail.empty() ? event : event + " (" + std::string(detail) + ")";
  }
  if (failure == Failure::kRendererExited) {
    return event + (kind == kWebKitCrashed          ? " (crashed)"
                    : kind == kWebKitExceededMemory ? " (it exceeded its memory limit)"
                                                    : " (ended on request)");
  }
  return event + " (reason " + std::to_string(kind) + ")";
}

Decision Recovery::on_failure(Failure failure, int kind, std::uint64_t now,
                              std::string_view detail) {
  const std::string what = describe(failure, kind, detail);
  switch (failure) {
    case Failure::kBrowserExited:
      return recover(Action::kRestart, what, now);
    case Failure::kRendererExited:
    case Failure::kViewerLoadFailed:
      // The boot page brings the daemon back, or shows Retry.
      return recover(Action::kReload, what, now);
    case Failure::kRendererUnresponsive:
      // The first four reports in a row return an empty decision, with no action and no log line.
      if (unresponsive_.add(now, kStreakGapMs) < kUnresponsiveReports) return {};
      // Starts the count afresh, so the reloaded page gets five reports of its own before the next
      // reload.
      unresponsive_ = {};
      return recover(Action::kReload, what, now);
    case Failure::kGpuExited:
      // The runtime's to recover: a new webview would only lose the page.
      ++gpu_exits_;
      // Never reaches recover, so GPU exits use up none of the reload budget.
      return {Action::kNone, what + " (kind " + std::to_string(kind) + ", " +
                                 std::to_string(gpu_exits_) +
                                 (gpu_exits_ == 1 ? " time" : " times") + " so far)"};
    case Failure::kHelperExited:
      break;
  }
  // The engine brings these helper processes back by itself.
  return {Action::kNone, what};
}

}  // namespace korvel::recovery
