// Asks the machine what it can draw with and sets the viewer's web engine to
// the rendering path chosen for it (src/shell/rendering_path.h). Main thread
// only.
#pragma once

#include <webkit2/webkit2.h>

namespace korvel {

// Sets `settings`' hardware-acceleration policy for this machine. The
// machine is asked once per run; the choice is logged once when it differs
// from the engine's own.
void apply_rendering_path(WebKitSettings* settings);

}  // namespace korvel
