// Where the viewer window may go. The window has no address bar, so a page of
// any other origin shown in it would pass for Korvel's own: it shows only the
// boot page and the daemon's viewer, and other web addresses go to the user's
// browser. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

enum class NavigationTarget {
  kWindow,   // the boot page or the daemon's origin: load it in the window
  kBrowser,  // another web address: hand it to the default browser
  kNowhere,  // anything else (files, data, scripts, other schemes): refuse it
};

// Where a load of `uri` belongs while the daemon listens on `daemon_port`.
// The boot page counts with any fragment; the daemon's origin is exactly
// http://127.0.0.1:<daemon_port> (no user name or password in the address).
NavigationTarget navigation_target(std::string_view uri, std::string_view boot_page_uri,
                                   std::uint16_t daemon_port);

// The port of a daemon-origin address ("http://127.0.0.1:PORT/..."), such as
// a viewer address handed to the boot page; nothing for any other address.
std::optional<std::uint16_t> daemon_port_in(std::string_view uri);

// True for an http or https address, the only kind the browser is given.
bool is_web_address(std::string_view uri);

// True for the address of a window a script opened empty, to give it its
// address later: none yet, or about:blank.
bool is_blank_page(std::string_view uri);

// `uri` as another program may see it: without a fragment that carries a
// login code ("code=").
std::string without_login_code(std::string_view uri);

}  // namespace korvel
