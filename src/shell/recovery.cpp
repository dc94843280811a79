#include "shell/recovery.h"

#include <algorithm>

namespace korvel::recovery {
namespace {

// WebKit's WebKitWebProcessTerminationReason, as its numbers stand.
constexpr int kWebKitCrashed = 0;
constexpr int kWebKitExceededMemory = 1;

}  // namespace

int Recovery::Streak::add(std::uint64_t now, std::uint64_t gap) {
  if (count > 0 && now - last > gap) count = 0;
  last = now;
  return ++count;
}

Decision Recovery::recover(Action action, const std::string& failure, std::uint64_t now) {
  const bool soon = !recoveries_.empty() && now - recoveries_.back() < kQuickRepeatMs;
  std::erase_if(recoveries_, [now](std::uint64_t at) { return now - at > kSlowRecoveryWindowMs; });
  recoveries_.push_back(now);
  const auto recent =
      std::count_if(recoveries_.begin(), recoveries_.end(),
                    [now](std::uint64_t at) { return now - at <= kRecoveryWindowMs; });
  const std::string engine = engine_ == Engine::kWebView2 ? "WebView2" : "the viewer window";
  const auto spent = [&](int most, std::uint64_t window) {
    return Decision{Action::kGiveUp, engine + " keeps failing: " + failure + ", after " +
                                         std::to_string(most) + " recoveries within " +
                                         std::to_string(window / 1000) + " s"};
  };
  if (recent > kMaxRecoveries) return spent(kMaxRecoveries, kRecoveryWindowMs);
  if (std::ssize(recoveries_) > kMaxSlowRecoveries) {
    return spent(kMaxSlowRecoveries, kSlowRecoveryWindowMs);
  }
  if (action == Action::kRestart) return {action, failure + "; starting WebView2 again"};
  return {action, failure + "; loading the boot page again", soon ? kQuickRepeatPauseMs : 0};
}

std::string Recovery::describe(Failure failure, int kind, std::string_view detail) const {
  const std::string which = " (kind " + std::to_string(kind) + ")";
  if (engine_ == Engine::kWebKitGtk) {
    switch (failure) {
      case Failure::kRendererExited:
        return std::string("viewer web process ") +
               (kind == kWebKitCrashed          ? "crashed"
                : kind == kWebKitExceededMemory ? "exceeded its memory limit"
                                                : "was ended");
      case Failure::kViewerLoadFailed:
        return "viewer failed to load (" + std::string(detail) + ")";
      default:
        return "viewer web engine process failed" + which;
    }
  }
  switch (failure) {
    case Failure::kBrowserExited:
      return "the viewer window's WebView2 browser process ended";
    case Failure::kRendererExited:
      return "the viewer window's web page process ended" + which;
    case Failure::kRendererUnresponsive:
      return "the viewer window's web page stopped responding" + which;
    case Failure::kGpuExited:
      return "the viewer window's WebView2 GPU process ended";
    case Failure::kViewerLoadFailed:
      return "the viewer did not load in the viewer window (web error status " +
             std::to_string(kind) + ")";
    case Failure::kHelperExited:
      break;
  }
  return "a WebView2 helper process of the viewer window ended" + which;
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
      if (unresponsive_.add(now, kStreakGapMs) < kUnresponsiveReports) return {};
      unresponsive_ = {};
      return recover(Action::kReload, what, now);
    case Failure::kGpuExited:
      // The runtime's to recover: a new webview would only lose the page.
      ++gpu_exits_;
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
