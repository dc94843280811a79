#include "shell/autostart.h"

namespace korvel {

// Placeholder until login autostart lands.
void register_autostart() {}

}  // namespace korvel
