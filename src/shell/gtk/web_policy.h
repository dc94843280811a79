// The GTK window's side of the window core: WebKit's policy decisions, new
// windows, failed loads, ended web processes and the watchdog's word on the
// port, translated into the core's events, and the core's answers carried
// out (a navigation used or ignored, the boot page told or loaded, an
// address handed to the browser, a caught link window made or closed). Also
// no downloads and a context menu without a browser's items. Main thread
// only.
#pragma once

#include <webkit2/webkit2.h>

namespace korvel {

// Applies the rules to every download of `context`: each one is cancelled
// before anything is written.
void refuse_downloads(WebKitWebContext* context);

// Puts `web_view` under the window core, with the trimmed context menu.
void apply_web_policy(WebKitWebView* web_view);

// Korvel itself loads the boot page into `web_view` (at the start, after the
// web process died or the viewer failed to load, when the viewer is gone):
// the only way the window shows it, never a back/forward step or another
// page's navigation. Every caught link window goes.
void load_boot_page(WebKitWebView* web_view);

}  // namespace korvel
