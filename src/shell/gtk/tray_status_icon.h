// The stand-in tray icon for desktops without a StatusNotifierWatcher: an
// XEmbed GtkStatusIcon with the same icon, tooltip, clicks and menu. Main
// thread only.
#pragma once

#include <gtk/gtk.h>

namespace korvel {

// Told whether an XEmbed tray holds the stand-in icon, whenever that changes.
using StatusIconEmbedded = void (*)(bool embedded);

// Shows or hides the stand-in icon, creating it on first use; on a display
// without XEmbed (anything but X11) there is none to show.
void show_status_icon(GtkApplication* app, GdkPixbuf* icon, bool visible,
                      StatusIconEmbedded on_embedded);

}  // namespace korvel
