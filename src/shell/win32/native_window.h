// The native viewer window, for machines without the WebView2 runtime: it
// walks the user through the boot page's states and then opens the viewer in
// the default browser. Each time it is shown it runs the startup command
// again, so every way of showing it ends at the viewer or at the failed state
// with Retry. Main thread only.
#pragma once

#include <windows.h>

#include <string>

namespace korvel::native_window {

// Creates the window (class kViewerWindowClass), shown and at work unless
// `autostarted`. False and `error` set on failure.
bool create(bool autostarted, std::string* error);

// The window, once created.
HWND handle();

// From now on a close request only hides the window.
void set_close_hides();

// Before the window is shown: starts the boot sequence again.
void prepare_to_show();

// Hides the window and stops what only a visible window needs.
void hide();

}  // namespace korvel::native_window
