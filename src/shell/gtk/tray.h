// The tray icon and its three-item menu. The icon is a StatusNotifierItem on
// the session bus; where no desktop tray host watches for one, a GtkStatusIcon
// stands in. Everything here runs on the GTK main thread.
#pragma once

#include "shell/tray_actions.h"

namespace korvel {

// The viewer window's operations, for the shared tray actions.
const TrayWindow& tray_window();

}  // namespace korvel
