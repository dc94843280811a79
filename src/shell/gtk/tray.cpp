#include "shell/gtk/shell.h"

namespace korvel {

// Placeholder until the tray lands.
bool build_tray(GtkApplication*, GError**) { return true; }

}  // namespace korvel
