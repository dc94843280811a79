/*
 * Turns each failure report into an action and a log line. on_failure sorts the reports: those
 * that call for a reload or restart go through recover, which charges them to one shared budget
 * and answers kGiveUp once it is spent, while GPU and helper exits are only logged and cost
 * nothing.
 */
#include "shell/win32/recovery.h"

#include <algorithm>

namespace korvel::webview_recovery {

// Returns the length of the streak including this report. With a gap of 10 000 ms, a report
// exactly 10 000 after the last continues it and one at 10 001 starts again at 1. The subtraction
// is unsigned, so `now` must not run backwards.
int Recovery::Streak::add(std::uint64_t now, std::uint64_t gap) {
  if (count > 0 && now - last > gap) count = 0;
  last = now;
  return ++count;
}

Decision Recovery::recover(Action action, const std::string& failure, std::uint64_t now) {
  std::erase_if(recoveries_, [now](std::uint64_t at) { return now - at > kSlowRecoveryWindowMs; });
  // Recorded before counting, so the present request counts: at 0, 10, 20 and 30 s the fourth
  // makes `recent` 4 and gives up. One every 30 s keeps `recent` at 3 or less, but the eleventh
  // exceeds the long window's 10.
  recoveries_.push_back(now);
  const auto recent =
      std::count_if(recoveries_.begin(), recoveries_.end(),
                    [now](std::uint64_t at) { return now - at <= kRecoveryWindowMs; });
  const auto spent = [&](int most, std::uint64_t window) {
    return Decision{Action::kGiveUp, "WebView2 keeps failing: " + failure + ", after " +
                                         std::to_string(most) + " recoveries within " +
                                         std::to_string(window / 1000) + " s"};
  };
  if (recent > kMaxRecoveries) return spent(kMaxRecoveries, kRecoveryWindowMs);
  if (std::ssize(recoveries_) > kMaxSlowRecoveries) {
    return spent(kMaxSlowRecoveries, kSlowRecoveryWindowMs);
  }
  if (action == Action::kRestart) return {action, failure + "; starting WebView2 again"};
  return {action, failure + "; loading the boot page again"};
}

Decision Recovery::on_failure(Failure failure, int kind, std::uint64_t now) {
  const std::string which = " (kind " + std::to_string(kind) + ")";
  switch (failure) {
    case Failure::kBrowserExited:
      return recover(Action::kRestart, "the viewer window's WebView2 browser process ended", now);
    case Failure::kRendererExited:
      return recover(Action::kReload, "the viewer window's web page process ended" + which, now);
    case Failure::kRendererUnresponsive:
      if (unresponsive_.add(now, kStreakGapMs) < kUnresponsiveReports) return {};
      // Without this reset the very next report would spend another recovery; now it takes five
      // more.
      unresponsive_ = {};
      return recover(Action::kReload, "the viewer window's web page stopped responding" + which,
                     now);
    case Failure::kGpuExited:
      // The runtime's to recover: a new webview would only lose the page.
      ++gpu_exits_;
      return {Action::kNone, "the viewer window's WebView2 GPU process ended (kind " +
                                 std::to_string(kind) + ", " + std::to_string(gpu_exits_) +
                                 (gpu_exits_ == 1 ? " time" : " times") + " so far)"};
    case Failure::kViewerLoadFailed:
      // The boot page brings the daemon back, or shows Retry.
      return recover(Action::kReload,
                     "the viewer did not load in the viewer window (web error status " +
                         std::to_string(kind) + ")",
                     now);
    case Failure::kHelperExited:
      break;
  }
  // WebView2 brings these helper processes back by itself.
  return {Action::kNone, "a WebView2 helper process of the viewer window ended" + which};
}

}  // namespace korvel::webview_recovery
