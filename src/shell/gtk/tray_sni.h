// The tray icon as a StatusNotifierItem on the session bus, with its menu
// exported through dbusmenu. It registers with every StatusNotifierWatcher
// that appears, so a restarted panel gets the icon back. Main thread only.
#pragma once

#include <gtk/gtk.h>

namespace korvel {

// Told true once the watcher has accepted the item and says a tray host is
// registered, and false whenever none shows it (no watcher, the watcher left
// or refused the item, or no host watches it).
using TrayHostChanged = void (*)(bool shown);

// Exports the item and its menu on `bus`; they live until the process ends.
// The icon is every size of the built-in icon set, and the name of the
// installed icon where the hicolor theme has it. False and `error` set when
// they cannot be exported.
bool export_status_notifier_item(GtkApplication* app, GDBusConnection* bus,
                                 TrayHostChanged on_host_changed, GError** error);

}  // namespace korvel
