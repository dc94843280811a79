// What the viewer window's web content may do beyond showing a page: where it
// may navigate (the boot page only when Korvel loads it, and the daemon's
// origin while the daemon proves itself; other web addresses and new windows
// go to the default browser), no downloads, a context menu without a
// browser's items, and a fresh boot page when the web process dies, the
// viewer fails to load or the port stops proving itself. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace korvel {

// Applies the rules to every download of `context`: each one is cancelled
// before anything is written.
void refuse_downloads(WebKitWebContext* context);

// Applies the navigation and new-window rules, the recovery and the trimmed
// context menu to `web_view`.
void apply_web_policy(WebKitWebView* web_view);

}  // namespace korvel
