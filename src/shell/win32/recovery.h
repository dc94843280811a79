// What the WebView2 window does when one of the runtime's processes fails or
// the viewer fails to load: a small state machine over the reports and their
// times, which answers with the action to take and the line to log. It holds
// the budget that keeps a page, a browser or a daemon that fails at every
// start from looping for ever. Pure; one instance per window, main thread
// only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::webview_recovery {

// The runtime's report, as far as the window tells the kinds apart.
enum class Failure {
  kBrowserExited,   // the browser process ended, and the controller with it
  kRendererExited,  // the page's process ended
  kRendererUnresponsive,
  kGpuExited,
  kHelperExited,  // any other helper process, which the runtime brings back
  kViewerLoadFailed,  // a load of the daemon's origin failed (the kind is the
                      // web error status)
};

enum class Action {
  kNone,     // nothing but the log line, if any
  kReload,   // the boot page again in the same webview
  kRestart,  // a new environment and controller
  kGiveUp,   // the native window takes over
};

struct Decision {
  Action action = Action::kNone;
  // The line for daemon.log (for kGiveUp, the reason the native window
  // takes over); empty for none.
  std::string log;
};

// Reloads and restarts after failures share one budget: more than
// kMaxRecoveries within kRecoveryWindowMs, or more than kMaxSlowRecoveries
// within kSlowRecoveryWindowMs, make the native window take over. The long
// window stops a page that dies every half minute, whose every reload
// spends a login code.
inline constexpr int kMaxRecoveries = 3;
inline constexpr std::uint64_t kRecoveryWindowMs = 60'000;
inline constexpr int kMaxSlowRecoveries = 10;
inline constexpr std::uint64_t kSlowRecoveryWindowMs = 600'000;
// The runtime reports an unresponsive page every few seconds while a script
// runs long or the machine is loaded: only this many reports in a row (about
// 15 s) make the page load anew. A pause longer than kStreakGapMs between
// two reports means the page answered in between.
inline constexpr int kUnresponsiveReports = 5;
inline constexpr std::uint64_t kStreakGapMs = 10'000;
class Recovery {
 public:
  // One report at `now_ms` (a monotonic clock); `kind` is the runtime's own
  // number for it, for the log.
  Decision on_failure(Failure failure, int kind, std::uint64_t now_ms);

 private:
  // Reports of one kind in a row.
  struct Streak {
    int count = 0;
    std::uint64_t last = 0;
    int add(std::uint64_t now, std::uint64_t gap);
  };

  Decision recover(Action action, const std::string& failure, std::uint64_t now);

  // Times of the recent recoveries, oldest first.
  std::vector<std::uint64_t> recoveries_;
  Streak unresponsive_;
  // GPU processes ended since the start; the runtime brings each back.
  int gpu_exits_ = 0;
};

}  // namespace korvel::webview_recovery
