// The diagnostic log, daemon.log in the data directory. Best effort: lines are
// dropped silently when the file cannot be written. Callable from any thread;
// writers rely on append mode instead of a lock.
#pragma once

#include <string_view>

namespace korvel {

// Appends "[korvel-app @<unix seconds>] <message>\n". Never creates the data
// directory.
void append_log_line(std::string_view message);

}  // namespace korvel
