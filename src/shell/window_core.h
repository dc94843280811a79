// The viewer window's decisions, made once for both shells. A backend
// translates its engine's events into this vocabulary (a navigation of the
// main frame or of a frame, a request for a new window, the first step of a
// caught link window, a finished load, a failed process, the watchdog's word
// on the port) and carries out the action it gets back, logging the line
// when there is one. Where the window may go, who may open the browser, and
// what a failure means are decided here and nowhere else. Pure; one
// WindowCore per window, on the window's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/navigation_policy.h"
#include "shell/recovery.h"
#include "supervisor/watchdog.h"

namespace korvel::window_core {

// How a main-frame navigation came about, as far as the engine tells.
enum class NavigationKind {
  kLink,
  kForm,
  kRedirect,
  kScript,  // a script's own step (location, a.click(), form.submit() alike)
  kBackForward,
  kReload,
  kOther,  // a load the page did not start: Korvel's own, or the engine's
};

// The person behind an event: the engine's own user-gesture flag, and which
// of the person's inputs it belongs to where the backend sees them (each
// press of a button or a key counts one); without that, each flagged event
// is a gesture of its own.
struct Gesture {
  bool flagged = false;
  std::optional<std::uint64_t> input;
};

struct Navigation {
  std::string_view uri;
  NavigationKind kind = NavigationKind::kOther;
  Gesture gesture;
  // The address, as the browser would get it, still holds the unspent
  // login code anywhere (query or fragment).
  bool carries_login_code = false;
  // The engine's number for the navigation; 0 where it has none.
  std::uint64_t id = 0;
};

// Where the daemon is, as the boot command knows it.
struct Ports {
  std::uint16_t configured = 0;  // the port config.json names now
  std::uint16_t handed_out = 0;  // that of the last viewer address handed out
  bool disowned = false;         // a program without the proof holds the port
};

// The window's own places.
struct Places {
  std::string boot_page_uri;
  std::string app_origin;  // the boot page's origin; it serves nothing else
  // Frames at the app's origin get the program's own documents.
  bool serves_app_frames = false;
};

// How a load of the main frame ended.
enum class LoadEnd {
  kSuccess,
  kNetworkFailure,  // nothing answered, the connection reset or broke
  kCancelled,       // by Korvel's refusal, or replaced by the next load
  kHttpError,       // a 4xx or 5xx answer: the page shows it
  kDownload,        // the answer became a download
  kStoppedByPage,   // window.stop() or the like
};

struct LoadFinished {
  std::uint64_t id = 0;  // that of the navigation, 0 for the one last let start
  LoadEnd end = LoadEnd::kSuccess;
  int code = 0;              // the engine's number for the failure
  std::string_view detail;  // the engine's words for it, where it has them
};

enum class Action {
  kNothing,
  kLoad,             // let the navigation go ahead
  kRefuse,           // cancel it
  kRefuseAndTell,    // cancel it and tell the boot page (which shows Retry)
  kHandToBrowser,    // cancel it (telling the page) and give `address` to the browser
  kCatchBlankWindow, // give the new window a view that is never shown
  kLoadBootPage,     // Korvel loads the boot page (after delay_ms)
  kRecreateEngine,   // a new engine in place of this one
  kGiveUp,           // no more boot pages by themselves (see recovery::Action)
};

struct Decision {
  Action action = Action::kNothing;
  std::string address;  // kHandToBrowser: what the browser gets
  std::string log;      // the line for daemon.log; empty for none
  std::uint64_t delay_ms = 0;
  // Every caught link window goes now.
  bool close_caught_windows = false;
};

// The gesture that opened a caught window, and when.
struct CaughtWindow {
  Gesture gesture;
  std::uint64_t made_at_ms = 0;
};

// A caught window that has not been given an address by then goes anyway.
inline constexpr std::uint64_t kCaughtWindowLifetimeMs = 3'000;

// Where a load of `uri` belongs: the boot page, the daemon's origin at the
// configured port or the one handed out, nowhere while the port is
// disowned, the browser for another web address.
NavigationTarget target_of(std::string_view uri, std::string_view boot_page_uri,
                           const Ports& ports);

class WindowCore {
 public:
  WindowCore(Places places, recovery::Engine engine);

  // Whether frames at the app's origin get the program's own documents, as
  // the engine of the moment allows.
  void set_serves_app_frames(bool serves) { places_.serves_app_frames = serves; }

  // Korvel itself loads the boot page (the start, a recovery, the port's
  // standing): the next navigation there that is no step back or forward
  // goes ahead. Every caught window goes.
  Decision load_boot_page(std::uint64_t delay_ms = 0);

  // A main-frame navigation; `shows_boot_page`: the document shown now is it.
  Decision on_navigation(const Navigation& navigation, bool shows_boot_page, const Ports& ports);
  Decision on_frame_navigation(std::string_view uri, const Ports& ports) const;
  // A page asks for a new window (the navigation's kind is not used).
  Decision on_new_window(const Navigation& request, const Ports& ports);
  // The first step to an address of a caught window: its link.
  Decision on_caught_navigation(const CaughtWindow& window, std::string_view uri,
                                bool carries_login_code);
  Decision on_load_finished(const LoadFinished& load, std::uint64_t now_ms);
  Decision on_process_failure(recovery::Failure failure, int kind, std::uint64_t now_ms);
  Decision on_port_standing(PortStanding heard, bool shows_boot_page);
  // Korvel's own load of the boot page is on its way and has not started;
  // withdrawn, the next navigation there is not it.
  bool own_boot_page_pending() const { return own_boot_page_pending_; }
  void withdraw_own_boot_page() { own_boot_page_pending_ = false; }
  // The native window took over or the engine is being made anew: none of
  // the present engine's loads is the viewer's any more.
  void forget_loads();

 private:
  Decision hand_over(std::string_view uri, const Gesture& gesture, bool carries_login_code,
                     Action refused);
  Decision recover(const recovery::Decision& decision);
  bool is_app_address(std::string_view uri) const;
  void new_page();

  Places places_;
  recovery::Recovery recovery_;
  bool own_boot_page_pending_ = false;
  // The page shown has had a window or a step elsewhere refused that no
  // person asked for: said once a page.
  bool refused_script_window_ = false;
  bool refused_script_navigation_ = false;
  // The last navigation to the daemon's origin that the window let start.
  std::optional<std::uint64_t> viewer_navigation_;
  // The input of the last hand-off to the browser, where the backend sees
  // inputs: no second hand-off for it.
  std::optional<std::uint64_t> handed_over_input_;
  // The boot page took the viewer's place because the port lost its proof.
  bool away_from_foreign_port_ = false;
};

}  // namespace korvel::window_core
