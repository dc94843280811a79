// What the two kinds of viewer window share: the top-level window of class
// kViewerWindowClass with its sizes, icon and scaling, and bringing it to the
// front. The process is per-monitor DPI aware: sizes are physical pixels
// for the scaling of the monitor the window is on. Main thread only.
#pragma once

#include <windows.h>

#include <string>

#include "shell/viewer_geometry.h"

namespace korvel::viewer_frame {

// Inner sizes in logical pixels.
inline constexpr int kDefaultWidth = viewer_geometry::kDefaultWidth;
inline constexpr int kDefaultHeight = viewer_geometry::kDefaultHeight;
inline constexpr int kMinWidth = viewer_geometry::kMinWidth;
inline constexpr int kMinHeight = viewer_geometry::kMinHeight;

// Registers the window class with `procedure`, the program's icon and an
// arrow cursor. False and `error` set on failure.
bool register_class(WNDPROC procedure, std::string* error);
// Lets another procedure register the class again (after DestroyWindow).
void unregister_class();

// A hidden top-level window of the class at its default logical size on the
// monitor it is placed on, whose scaling (dots per inch, 96 at 100 %) goes
// to `dpi`; or nullptr with `error` set.
HWND create(DWORD style, int* dpi, std::string* error);

// Keeps the client area at least at the minimum size (WM_GETMINMAXINFO).
void limit_size(MINMAXINFO* info, DWORD style, int dpi);

// WM_DPICHANGED: the window takes the rectangle Windows suggests for its new
// scaling (the message's LPARAM).
void take_suggested_rect(HWND window, LPARAM suggested);

// Shows the window, restores it when minimised and brings it to the
// foreground, also when another program holds it. Failures are ignored.
void bring_to_front(HWND window);

}  // namespace korvel::viewer_frame
