// Which window is the viewer window: the WebView2 one where it can start,
// the native one otherwise. Either way there is one window of class
// kViewerWindowClass, and the rest of the program cannot tell which.
#include "shell/win32/viewer_window.h"

#include <windows.h>

#include <system_error>
#include <thread>

#include "daemon_client/viewer_url.h"
#include "shell/win32/native_window.h"
#include "shell/win32/viewer_frame.h"
#include "shell/win32/webview_loader.h"
#include "shell/win32/webview_window.h"
#include "supervisor/log.h"

namespace korvel {
namespace {

// kBrowser: after start-up no window could be made (only under handle
// exhaustion); Korvel keeps running for its tray and its watchdog, and
// showing the viewer opens it in the browser.
enum class Backend { kNone, kWebView, kNative, kBrowser };

// Main thread only.
Backend g_backend = Backend::kNone;
bool g_close_hides = false;

void log_fallback(const std::string& reason) {
  append_log_line("the viewer window cannot use WebView2, so the viewer opens in the browser: " +
                  reason);
}

bool create_native(bool autostarted, std::string* error) {
  if (!native_window::create(autostarted, error)) return false;
  g_backend = Backend::kNative;
  if (g_close_hides) native_window::set_close_hides();
  return true;
}

// The WebView2 window is gone: the native one takes its place as it was.
void on_webview_failure(const std::string& reason, bool was_visible) {
  g_backend = Backend::kNone;
  log_fallback(reason);
  std::string error;
  if (!create_native(!was_visible, &error)) {
    g_backend = Backend::kBrowser;
    append_log_line(
        "the viewer window cannot be created, so \"Show viewer\" opens the viewer in "
        "the browser: " +
        error);
  }
}

HWND current_window() {
  switch (g_backend) {
    case Backend::kWebView:
      return webview_window::handle();
    case Backend::kNative:
      return native_window::handle();
    case Backend::kNone:
    case Backend::kBrowser:
      break;
  }
  return nullptr;
}

}  // namespace

bool create_viewer_window(bool autostarted, std::string* error) {
  if (g_backend != Backend::kNone) {
    *error = "the window \"main\" already exists";
    return false;
  }
  std::string reason;
  if (auto loader = load_webview2(&reason)) {
    if (webview_window::create(*loader, autostarted, on_webview_failure, &reason)) {
      g_backend = Backend::kWebView;
      return true;
    }
  }
  log_fallback(reason);
  return create_native(autostarted, error);
}

void hide_on_close() {
  g_close_hides = true;
  if (g_backend == Backend::kWebView) webview_window::set_close_hides();
  if (g_backend == Backend::kNative) native_window::set_close_hides();
}

void show_viewer_window() {
  if (g_backend == Backend::kBrowser) {
    try {
      std::thread(open_viewer_in_browser).detach();
    } catch (const std::system_error&) {
      // Shown again, it tries again.
    }
    return;
  }
  HWND window = current_window();
  if (window == nullptr) return;
  if (g_backend == Backend::kWebView) webview_window::prepare_to_show();
  if (g_backend == Backend::kNative) native_window::prepare_to_show();
  viewer_frame::bring_to_front(window);
}

void hide_viewer_window() {
  if (g_backend == Backend::kWebView) webview_window::hide();
  if (g_backend == Backend::kNative) native_window::hide();
}

}  // namespace korvel
