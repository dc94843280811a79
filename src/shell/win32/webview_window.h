// The viewer window on WebView2: a top-level window of class
// kViewerWindowClass holding one WebView2 controller that starts on the boot
// page, served from the program's resources at the application's origin. The
// window shows only that origin and the daemon's; every other address and
// every new window go to the default browser. Main thread only (a
// single-threaded apartment); every WebView2 call is made there.
//
// This module owns the window, its procedure and the lifecycle of the
// environment and controller (made in webview_creation.cpp, their state in
// webview_state.h), and wires the runtime's events (webview_setup.cpp) to
// the rooms that decide: webview_policy (the runtime's events in the window
// core's words), app_origin (the program's own documents), context_menu
// and downloads. None of those knows of the window.
#pragma once

#include <windows.h>

#include <string>

#include "shell/win32/webview_loader.h"

namespace korvel::webview_window {

// Called, at most once, when the webview cannot be made after all (the
// environment or the controller failed): the window is gone by then and the
// class free for another window. `reason` names the failure with its HRESULT.
using FailureHandler = void (*)(const std::string& reason, bool was_visible);

// Creates the window, shown unless `autostarted`, and starts the webview in
// it; the boot page loads as soon as the webview is ready, visible or not.
// False with `reason` set when it cannot even start (nothing is left over).
bool create(const WebView2Loader& loader, bool autostarted, FailureHandler on_failure,
            std::string* reason);

// The window, while it exists.
HWND handle();

// From now on a close request only hides the window.
void set_close_hides();

// Before the window is shown: lets the page paint and run at full speed.
void prepare_to_show();

// Hides the window; the page stays as it is, throttled.
void hide();

}  // namespace korvel::webview_window
