// No service worker lives in the WebView2 window's profile while Korvel
// runs: a worker on the daemon's origin (registered by a page of a program
// that held the port for a while) would see the next viewer address with
// its login code. The registrations of earlier runs are cleared before the
// first boot page; one made during the run is removed as soon as the
// runtime reports it, or, where the runtime reports none, before every boot
// page Korvel loads. Main thread only.
#pragma once

#include <windows.h>
// windows.h first: the SDK's header relies on its types.
#include <WebView2.h>

#include <functional>

namespace korvel::service_workers {

// An interrupted clear (E_ABORT) is tried again, this many times in all.
inline constexpr int kClearAttempts = 3;

// Clears every registration of `webview`'s profile, then `done(cleared)`;
// at once, with false, where the runtime cannot clear them.
void clear(ICoreWebView2* webview, std::function<void(bool cleared)> done);

// From now on each registration the runtime reports for `webview`'s profile
// is removed through `current_webview()` (none once the window let go of
// the webview), with a line in daemon.log. The profile outlives its
// webviews: the handler holds none. False where the runtime reports none.
bool remove_new_registrations(ICoreWebView2* webview,
                              std::function<ICoreWebView2*()> current_webview);

}  // namespace korvel::service_workers
