// POSIX-only pieces of the file layer that the process layer shares.
#pragma once

#include <filesystem>

namespace korvel::platform {

// A descriptor for appending to the regular file `file` (created 0600 when
// missing), close-on-exec, or -1. Never waits, whatever sits at that path: a
// FIFO without a reader would otherwise block the open. A symbolic link at
// `file` is not followed: whoever put it there chose what it names.
int open_for_appending(const std::filesystem::path& file);

}  // namespace korvel::platform
