// The viewer window labelled "main": all that the entry and the tray know of
// it. Today a native stand-in implements it (viewer_window.cpp) that shows the
// boot page's states and opens the viewer in the default browser; a webview
// backend replaces that file and keeps this interface. Main thread only.
#pragma once

#include <string>

namespace korvel {

// The window's class name and title.
inline constexpr const wchar_t* kViewerWindowClass = L"Korvel";
inline constexpr const wchar_t* kViewerWindowTitle = L"Korvel";

// Creates the window, shown unless `autostarted`. False and `error` set on
// failure; called once.
bool create_viewer_window(bool autostarted, std::string* error);

// From now on a close request only hides the window.
void hide_on_close();

// Shows, restores and brings the window to the foreground, if it exists.
void show_viewer_window();

// Hides the window, if it exists.
void hide_viewer_window();

}  // namespace korvel
