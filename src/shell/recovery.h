// What the viewer window does when one of its engine's processes fails or
// the viewer fails to load: a small state machine over the reports and their
// times, which answers with the action to take and the line to log. It holds
// the budget that keeps a page, an engine or a daemon that fails at every
// start from looping for ever, on either engine. Pure; one instance per
// window, main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::recovery {

// The web engine behind the window: each failure is logged in the same words
// on either, followed by what only that engine tells of it.
enum class Engine { kWebKitGtk, kWebView2 };

// The engine's report, as far as the window tells the kinds apart.
enum class Failure {
  kBrowserExited,   // the browser process ended, and the engine with it
  kRendererExited,  // the page's process ended
  kRendererUnresponsive,
  kGpuExited,
  kHelperExited,      // any other helper process, which the engine brings back
  kViewerLoadFailed,  // a load of the daemon's origin failed at the network
};

enum class Action {
  kNone,     // nothing but the log line, if any
  kReload,   // the boot page again in the same view, after delay_ms
  kRestart,  // a new engine (environment and controller)
  kGiveUp,   // no more boot pages by themselves: the native window takes
             // over (WebView2), or the boot page shows Retry (WebKitGTK)
};

struct Decision {
  Action action = Action::kNone;
  // The line for daemon.log (for kGiveUp, the reason); empty for none.
  std::string log;
  // How long a kReload waits first.
  std::uint64_t delay_ms = 0;
};

// Reloads and restarts after failures share one budget: more than
// kMaxRecoveries within kRecoveryWindowMs, or more than kMaxSlowRecoveries
// within kSlowRecoveryWindowMs, give up. The long window stops a page that
// dies every half minute, whose every reload spends a login code.
inline constexpr int kMaxRecoveries = 3;
inline constexpr std::uint64_t kRecoveryWindowMs = 60'000;
inline constexpr int kMaxSlowRecoveries = 10;
inline constexpr std::uint64_t kSlowRecoveryWindowMs = 600'000;
// A reload this soon after the last recovery waits a little first, so that a
// page or a daemon that fails at once cannot keep the machine busy.
inline constexpr std::uint64_t kQuickRepeatMs = 10'000;
inline constexpr std::uint64_t kQuickRepeatPauseMs = 3'000;
// The runtime reports an unresponsive page every few seconds while a script
// runs long or the machine is loaded: only this many reports in a row (about
// 15 s) make the page load anew. A pause longer than kStreakGapMs between
// two reports means the page answered in between.
inline constexpr int kUnresponsiveReports = 5;
inline constexpr std::uint64_t kStreakGapMs = 10'000;

class Recovery {
 public:
  explicit Recovery(Engine engine = Engine::kWebView2) : engine_(engine) {}

  // One report at `now_ms` (a monotonic clock). `kind` is the engine's own
  // number for it (WebView2's process-failed kind or web error status,
  // WebKit's termination reason) and `detail` its own words, where it has
  // them (WebKit's error message), for the log.
  Decision on_failure(Failure failure, int kind, std::uint64_t now_ms,
                      std::string_view detail = {});

 private:
  // Reports of one kind in a row.
  struct Streak {
    int count = 0;
    std::uint64_t last = 0;
    int add(std::uint64_t now, std::uint64_t gap);
  };

  Decision recover(Action action, const std::string& failure, std::uint64_t now);
  std::string describe(Failure failure, int kind, std::string_view detail) const;

  Engine engine_;
  // Times of the recent recoveries, oldest first.
  std::vector<std::uint64_t> recoveries_;
  Streak unresponsive_;
  // GPU processes ended since the start; the runtime brings each back.
  int gpu_exits_ = 0;
};

}  // namespace korvel::recovery
