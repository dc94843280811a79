// Windows-only pieces of the file layer that the process layer shares.
#pragma once

#include <windows.h>

#include <filesystem>

namespace korvel::platform {

// A handle for appending to the file on disk `file` (created when missing),
// every sharing allowed, inheritable when asked; INVALID_HANDLE_VALUE for
// anything else. A symbolic link or junction (any reparse point) at `file` is
// opened as itself and refused, never followed: whoever put it there chose
// what it names.
HANDLE open_for_appending(const std::filesystem::path& file, bool inheritable);

}  // namespace korvel::platform
