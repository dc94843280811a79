// The GTK side of the desktop shell: what the entry, the viewer window and
// the tray share. Everything here runs on the GTK main thread, except
// request_exit, which any thread may call.
#pragma once

#include <gtk/gtk.h>

#include <string_view>

namespace korvel {

// The 32 x 32 logo built into the executable: the window and the tray icon.
inline constexpr const char* kIconResourcePath = "/app/korvel/desktop/icons/32x32.png";
// The whole icon set built in, smallest first: the tray offers every size,
// so a panel at any scale draws the logo sharp.
inline constexpr const char* kIconSetResourcePaths[] = {
    "/app/korvel/desktop/icons/16x16.png",   "/app/korvel/desktop/icons/24x24.png",
    "/app/korvel/desktop/icons/32x32.png",   "/app/korvel/desktop/icons/48x48.png",
    "/app/korvel/desktop/icons/64x64.png",   "/app/korvel/desktop/icons/128x128.png",
    "/app/korvel/desktop/icons/256x256.png",
};

// The viewer window labelled "main": the boot page first, then the viewer.
// Hidden at creation when `autostarted`. Nothing and `error` set on failure.
GtkWindow* create_viewer_window(GtkApplication* app, bool autostarted, GError** error);

// From now on a close request only hides `window`.
void hide_on_close(GtkWindow* window);

// Shows, de-iconifies and raises the window labelled "main", if it exists.
void show_viewer_window(GtkApplication* app);

// Hides the window labelled "main", if it exists.
void hide_viewer_window(GtkApplication* app);

// The tray icon and its menu. False and `error` set on failure. Logs once
// when, a few seconds on, no tray shows the icon.
bool build_tray(GtkApplication* app, GError** error);

// Runs the handler of the tray menu item `id` ("show", "browser", "quit"),
// for a desktop action; also before the tray exists.
void run_tray_action(GtkApplication* app, std::string_view id);

// Ends the event loop from any thread; the process exits with `status`.
void request_exit(int status);

}  // namespace korvel
