// The viewer window's context menu: what a terminal in a window needs and
// nothing of a browser's. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace korvel {

// Keeps the editing items (cut, copy, paste, select all, and a text field's
// spelling and input-method items) and drops every other: Back, Forward,
// Stop and Reload (Reload on the viewer's address would spend its login code
// again), opening elsewhere, saving, media and the inspector. Separators
// stay only between items. False when nothing is left to show.
bool trim_context_menu(WebKitContextMenu* menu);

// Shows `web_view`'s context menu trimmed, or none when nothing is left.
void trim_context_menus(WebKitWebView* web_view);

}  // namespace korvel
