// The hidden webviews of the WebView2 window's caught link windows. A click
// that opens an empty window (what terminal link add-ons do before they set
// its location) gets a webview that is never shown and runs no script; its
// first step to an address is the link, which the window core hands to the
// browser. It is closed after that step, after its few seconds, or with all
// the others when the core says so. Main thread only.
#pragma once

#include <windows.h>
// windows.h first: the SDK's header relies on its types.
#include <WebView2.h>

#include <functional>
#include <vector>

#include "shell/win32/com.h"
#include "shell/win32/webview_policy.h"
#include "shell/window_core.h"

namespace korvel::link_catchers {

// The window's timer that closes the catchers whose time is up.
inline constexpr UINT_PTR kTimer = 2;

class LinkCatchers {
 public:
  // NewWindowRequested that the core answered with kCatchBlankWindow: the
  // request waits (its deferral) while a webview is made for it in
  // `environment`, parented to `window`. One that cannot be made, or comes
  // when `still_wanted` says no, leaves the request handled with no window.
  void catch_link(ICoreWebView2NewWindowRequestedEventArgs* args,
                  ICoreWebView2Environment* environment, HWND window,
                  webview_policy::Policy& policy, window_core::Gesture gesture,
                  std::function<bool()> still_wanted);

  // Closes those that have done their work or had their time; with `all`,
  // every one.
  void close(bool all);

 private:
  struct Catcher {
    com::Ptr<ICoreWebView2Controller> controller;
    com::Ptr<ICoreWebView2> webview;
    window_core::CaughtWindow ticket;
    bool caught = false;
  };

  Catcher* find(ICoreWebView2* webview);
  bool watch(ICoreWebView2* webview, webview_policy::Policy& policy);

  std::vector<Catcher> catchers_;
  HWND window_ = nullptr;
};

}  // namespace korvel::link_catchers
