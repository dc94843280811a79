// Which window is the viewer window: the WebView2 one where it can start,
// the native one otherwise. Either way there is one window of class
// kViewerWindowClass, and the rest of the program cannot tell which.
#include "shell/win32/viewer_window.h"

#include <windows.h>

#include "shell/win32/native_window.h"
#include "shell/win32/shell.h"
#include "shell/win32/viewer_frame.h"
#include "shell/win32/webview_loader.h"
#include "shell/win32/webview_window.h"
#include "supervisor/log.h"

namespace korvel {
namespace {

enum class Backend { kNone, kWebView, kNative };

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
  // Without any window "Show viewer" would do nothing: the same end as a
  // window that cannot be made at start.
  if (!create_native(!was_visible, &error)) end_fatally(error);
}

HWND current_window() {
  switch (g_backend) {
    case Backend::kWebView:
      return webview_window::handle();
    case Backend::kNative:
      return native_window::handle();
    case Backend::kNone:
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
