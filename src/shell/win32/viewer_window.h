// The viewer window labelled "main": all that the entry and the tray know of
// it. The WebView2 window (webview_window.cpp) when the machine has the
// WebView2 runtime; otherwise, or when WebView2 fails to start, the native
// window (native_window.cpp), which opens the viewer in the default browser.
// Main thread only.
#pragma once

#include <string>

#include "shell/viewer_geometry.h"

namespace korvel {

// The window's class name and title.
inline constexpr const wchar_t* kViewerWindowClass = L"Korvel";
inline constexpr const wchar_t* kViewerWindowTitle = L"Korvel";
static_assert(viewer_geometry::is_title(kViewerWindowTitle));

// Creates the window, shown unless `autostarted`. False and `error` set on
// failure; called once.
bool create_viewer_window(bool autostarted, std::string* error);

// From now on a close request only hides the window.
void hide_on_close();

// Shows, restores and brings the window to the foreground, if it exists.
// When no window could be made after start-up, opens the viewer in the
// browser instead.
void show_viewer_window();

// Hides the window, if it exists.
void hide_viewer_window();

}  // namespace korvel
