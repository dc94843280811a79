// The WebView2 window's navigation events in the window core's words, and
// the core's answers carried out on the event's arguments: a navigation
// cancelled, the boot page told, an address handed to the browser, the line
// logged. What is left for the window (the boot page, a new engine, the
// native window, the caught windows) comes back as the core's decision. One
// Policy per window; main thread only.
#pragma once

#include <windows.h>
// windows.h first: the SDK's header relies on its types.
#include <WebView2.h>

#include <cstdint>

#include "shell/window_core.h"

namespace korvel::webview_policy {

using window_core::Decision;

class Policy {
 public:
  Policy();

  // The resource filter reaches every frame, so frames at the app's origin
  // get the program's own documents.
  void set_serves_frames(bool serves_frames) { core_.set_serves_app_frames(serves_frames); }
  // Korvel's own load of the boot page is on its way and has not started.
  bool own_boot_page_expected() const { return core_.own_boot_page_pending(); }
  // That load will not go ahead: the next one to the app's origin is not it.
  void withdraw_own_boot_page() { core_.withdraw_own_boot_page(); }

  window_core::WindowCore& core() { return core_; }

  // NavigationStarting of the window's `webview`.
  Decision on_navigation_starting(ICoreWebView2* webview,
                                  ICoreWebView2NavigationStartingEventArgs* args);
  // FrameNavigationStarting.
  void on_frame_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
  // NewWindowRequested: handled here, so that no window opens but a caught
  // one (kCatchBlankWindow, whose webview the window makes).
  Decision on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args);
  // The first NavigationStarting of a caught window's webview that is not
  // about:blank: always cancelled; true once it has been taken.
  bool on_caught_navigation(const window_core::CaughtWindow& window,
                            ICoreWebView2NavigationStartingEventArgs* args);
  // DownloadStarting: the navigation under way became a download.
  void on_download_starting() { download_since_navigation_ = true; }
  // NavigationCompleted.
  Decision on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args,
                                   std::uint64_t now_ms);

 private:
  window_core::WindowCore core_;
  bool download_since_navigation_ = false;
};

}  // namespace korvel::webview_policy
