// The WebView2 window's state and the steps its files share: the window and
// its lifecycle (webview_window.cpp), the making of the environment and the
// controller (webview_creation.cpp) and the webview's settings and event
// handlers (webview_setup.cpp). Main thread only.
#pragma once

#include <windows.h>

#include <WebView2.h>

#include <optional>
#include <string>
#include <utility>

#include "shell/win32/com.h"
#include "shell/win32/webview_link_catchers.h"
#include "shell/win32/webview_loader.h"
#include "shell/win32/webview_policy.h"
#include "shell/win32/webview_window.h"
#include "shell/window_core.h"

namespace korvel::webview_window {

// Where the window's engine is in its life. Creating: an environment and
// its controller are on their way, and a failure is tried once more from a
// new environment (once per creation: kCreatingAgain has spent it). Running:
// the first boot page started; a failure again has its one retry. Waiting
// for the old browser: a new environment starts once the last one's browser
// process let go of the profile. Handing over: the native window takes over
// as soon as no Save dialog owned by the window is open. Gone: it has.
enum class Stage {
  kCreating,
  kCreatingAgain,
  kRunning,
  kWaitingForOldBrowser,
  kHandingOver,
  kGone,
};

// Main thread only.
struct WebView {
  HWND window = nullptr;
  int dpi = 96;
  bool close_hides = false;
  Stage stage = Stage::kCreating;
  // kWaitingForOldBrowser: the creation stage to go on with, and the
  // environment whose browser process must end first.
  Stage after_wait = Stage::kCreating;
  com::Ptr<ICoreWebView2Environment> leaving;
  // kHandingOver, once the hand-over was asked for: its reason.
  std::optional<std::string> hand_over_reason;
  // Counts the environments asked for. A completion or an event carries the
  // number of its own; one of an earlier environment lets go of what it got
  // and does nothing else.
  unsigned generation = 0;
  webview_policy::Policy policy;
  // A newer runtime is installed; the next environment runs on it.
  bool new_version = false;
  // The current environment's browser process has ended.
  bool browser_exited = false;
  // The variable was set by us, not by the user: taken away once used.
  bool own_background_variable = false;
  // The boot colour went in with the controller's options.
  bool coloured_at_creation = false;
  WebView2Loader loader;
  FailureHandler on_failure = nullptr;
  com::Ptr<ICoreWebView2Environment> environment;
  com::Ptr<ICoreWebView2Controller> controller;
  com::Ptr<ICoreWebView2> webview;
  link_catchers::LinkCatchers catchers;
  // The runtime reports every service worker registered during the run.
  bool workers_reported = false;
};
extern WebView g_view;

template <typename Interface, const IID& kIid, typename Function>
com::Ptr<Interface> handler(Function function) {
  return com::make_handler<Interface, kIid>(std::move(function));
}

// The first handler registration that failed, if any, by the event's name.
struct Registrations {
  HRESULT result = S_OK;
  std::string event;

  void add(HRESULT added, const char* name) {
    if (FAILED(added) && SUCCEEDED(result)) {
      result = added;
      event = name;
    }
  }
};

// ---- in webview_window.cpp ----

// The native window is taking over, or has.
bool handing_over();
// Every event of the current environment is one of an earlier one from now on.
void enter(Stage stage);
// From a WebView2 callback: the current webview is let go of once the
// callback has returned. `stage`: kCreating after a failure of a running
// engine, kCreatingAgain for the retry of a failed creation.
void begin_recreation(Stage stage);
// Whether an event or a completion of `generation` still concerns the
// window: none does once a new environment was asked for or the native
// window takes over.
bool is_current(unsigned generation);
// From a WebView2 callback: the native window takes over once the callback
// has returned.
void hand_over_soon(const std::string& reason);
// A creation that failed is tried once more from a new environment, or
// handed over.
void creation_failed(const std::string& failure, HRESULT result);
// What the window core decided beyond the engine's event itself.
void act(const window_core::Decision& decision);
void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args);
void on_browser_exited(ICoreWebView2Environment* sender, unsigned generation);
// The first boot page of a new webview, once no service worker is left.
void clear_service_workers_then_load_boot_page(unsigned generation);
void give_focus_if_active();
void fit_to_window();
void set_page_visible(bool visible);

// ---- in webview_creation.cpp ----

// A new environment, and then its controller, for the window; false with
// `reason` set when not even the environment can be asked for.
bool start_environment(std::string* reason);
// Once a controller was made or could not be: the daemon and its shells,
// started later, do not inherit the boot colour's variable.
void forget_background_variable();

// ---- in webview_setup.cpp ----

// The webview's settings and handlers, then the bridge, then the boot page.
void set_up_webview(unsigned generation);

}  // namespace korvel::webview_window
