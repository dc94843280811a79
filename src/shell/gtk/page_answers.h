// The GTK window's answers to what its page asks beyond showing itself:
// permission requests are denied without a prompt (page_requests decides and
// words the log), and the before-unload question of Korvel's own navigation
// is answered "leave" unseen. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace korvel {

// Connects the answers to `web_view`'s signals.
void answer_page_requests(WebKitWebView* web_view);

// Korvel itself starts a navigation of `web_view` (the boot page): until its
// document is committed, a before-unload question is answered unseen.
void begin_own_navigation(WebKitWebView* web_view);

}  // namespace korvel
