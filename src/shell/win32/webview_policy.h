// Where the WebView2 window's page may go: the top-level loads and frames it
// shows, and where other addresses and new windows go instead. The rules are
// navigation_policy's and boot_command's; this applies them to the runtime's
// events. One Policy per webview, made when its controller is; main thread
// only.
#pragma once

#include <windows.h>
// windows.h first: the SDK's header relies on its types.
#include <WebView2.h>

#include <cstdint>
#include <optional>

namespace korvel::webview_policy {

// What becomes of a request for a new window.
enum class NewWindow {
  kNone,   // handled: no window opens; a web address went to the browser
  kCatch,  // a user's click opened an empty window: it gets a webview that is
           // never shown, whose navigations go to catch_link
};

// NavigationStarting of a webview that on_new_window asked for. Terminal link
// add-ons open an empty window and then set its location: that first step to
// an address is cancelled and a web address goes to the browser, as every new
// window does. True once it has been taken: the webview has done its work.
bool catch_link(ICoreWebView2NavigationStartingEventArgs* args);

class Policy {
 public:
  // `serves_frames`: the resource filter reaches every frame, so frames at
  // the app's origin get the program's own documents.
  explicit Policy(bool serves_frames = false) : serves_frames_(serves_frames) {}

  // Korvel itself is about to load the boot page: the next navigation to the
  // app's origin that is no step back or forward is that load.
  void expect_own_boot_page() { own_boot_page_expected_ = true; }
  // Korvel's own load of the boot page is on its way and has not started.
  bool own_boot_page_expected() const { return own_boot_page_expected_; }
  // That load will not go ahead: the next one to the app's origin is not it.
  void withdraw_own_boot_page() { own_boot_page_expected_ = false; }

  // NavigationStarting of `webview`: the boot page (when Korvel loads it)
  // and the daemon's origin load; everything else is cancelled, web
  // addresses go to the browser, and the boot page hears of the refusal.
  void on_navigation_starting(ICoreWebView2* webview,
                              ICoreWebView2NavigationStartingEventArgs* args);

  // FrameNavigationStarting: the daemon's origin, or the boot page where the
  // program serves frames; nothing else.
  void on_frame_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);

  // NewWindowRequested: no window opens here; web addresses the user asked
  // for go to the browser. A script on its own opens nothing.
  NewWindow on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args);

  // NavigationCompleted: the web error status when a load of the daemon's
  // origin that the window let start failed (the daemon went away, say);
  // nothing for a success, for any other page and for a navigation that was
  // cancelled, by Korvel or by the next one.
  std::optional<int> failed_viewer_load(ICoreWebView2NavigationCompletedEventArgs* args) const;

 private:
  bool serves_frames_;
  // The page shown has had a window refused that no user asked for.
  bool refused_script_window_ = false;
  bool own_boot_page_expected_ = false;
  // The last navigation to the daemon's origin that the window let start.
  std::optional<std::uint64_t> viewer_navigation_;
};

}  // namespace korvel::webview_policy
