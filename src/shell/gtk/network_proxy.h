// The viewer window's proxy rules on WebKitGTK: the user's proxy settings
// (proxy variables, or the GNOME desktop's settings), with loopback
// addresses always going direct (proxy_plan decides). Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace korvel {

// Applies the rules to everything loaded through `data`.
void keep_loopback_off_proxies(WebKitWebsiteDataManager* data);

// Writes what the rules are to daemon.log, once it can be written.
void log_proxy_rules();

}  // namespace korvel
