// Where the WebView2 window's page may go: the top-level loads and frames it
// shows, and where other addresses and new windows go instead. The rules are
// navigation_policy's and boot_command's; this applies them to the runtime's
// events. One Policy per webview, made when its controller is; main thread
// only.
#pragma once

#include <windows.h>
// windows.h first: the SDK's header relies on its types.
#include <WebView2.h>

namespace korvel::webview_policy {

class Policy {
 public:
  // `serves_frames`: the resource filter reaches every frame, so frames at
  // the app's origin get the program's own documents.
  explicit Policy(bool serves_frames = false) : serves_frames_(serves_frames) {}

  // Korvel itself is about to load the boot page: the next navigation to the
  // app's origin that is no step back or forward is that load.
  void expect_own_boot_page() { own_boot_page_expected_ = true; }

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
  void on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args);

 private:
  bool serves_frames_;
  // The page shown has had a window refused that no user asked for.
  bool refused_script_window_ = false;
  bool own_boot_page_expected_ = false;
};

}  // namespace korvel::webview_policy
