// The login entry on POSIX desktops, written only for a program that no
// other user can replace. Runs on one thread at a time.
#pragma once

#include <filesystem>

namespace korvel {

// Registers `program` in `desktop_file` (register_autostart_in) when the
// program and every directory above it belong to the user or root and only
// their owner may write to them. Otherwise logs one line saying why and
// leaves an existing entry as it is: the next login would run whatever
// another user puts at that path.
void register_autostart_if_safe(const std::filesystem::path& program,
                                const std::filesystem::path& desktop_file);

}  // namespace korvel
