// The viewer's address with a fresh one-time login code, and opening it in
// the default browser. Thread-safe; nothing is remembered between calls.
#pragma once

#include <optional>
#include <string>

#include "daemon_client/loopback.h"

namespace korvel {

// "http://127.0.0.1:PORT/#code=CODE", or the bare address when no code can be had.
std::string viewer_url();

// The same for the daemon at `target` with `token`; without a token no code
// is asked for.
std::string viewer_url_at(const LoopbackTarget& target, const std::optional<std::string>& token);

// Ensures the daemon, then opens the viewer in the default browser. Silent.
void open_viewer_in_browser();

// Hands an address to the system's URL opener without putting a login code on
// any command line. Platform-specific.
void hand_url_to_browser(const std::string& url);

}  // namespace korvel
