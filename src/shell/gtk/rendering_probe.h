// Asks the machine what it can draw with and sets the viewer's web engine to
// the rendering path chosen for it (src/shell/rendering_path.h). Main thread
// only.
#pragma once

#include <webkit2/webkit2.h>

namespace korvel {

// Asks the machine, once per run. Call it before any thread exists: where
// the window will draw without compositing it also sets the engine's own
// switch for that (WEBKIT_DISABLE_COMPOSITING_MODE), which the engine reads
// when the web context is made. The policy alone leaves the engine's side in
// this process preparing the composited path it will not use (some 50 ms of
// a warm start without a GPU). A value the user set is left alone.
void probe_rendering_path();

// Takes the switch away again once the web context is made, so that no
// program Korvel starts (the daemon, a browser of the same engine)
// inherits it.
void end_rendering_switch();

// Sets `settings`' hardware-acceleration policy for this machine; the
// choice is logged once when it differs from the engine's own.
void apply_rendering_path(WebKitSettings* settings);

}  // namespace korvel
