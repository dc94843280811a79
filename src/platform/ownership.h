// Whether anyone but the user (or root; on Windows SYSTEM and Administrators)
// could change what a path names: the test for places the user's login may
// start a program from. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>

namespace korvel::platform {

enum class UnsafeReason {
  kOtherOwner,      // owned by another user
  kOthersMayWrite,  // group or others may write to it (sticky or not)
  kCannotInspect,   // missing or unreadable
};

struct UnsafeEntry {
  std::filesystem::path entry;
  UnsafeReason reason;
};

// The first entry, from the root down to `file` itself, that another user
// could replace or rename; also along the path `file` resolves to when it
// holds symbolic links. Nothing when every entry is the user's or root's and
// writable by its owner only. On Windows, read from each entry's owner and
// DACL (ownership_win32.h says which rights count where).
std::optional<UnsafeEntry> first_unsafe_entry(const std::filesystem::path& file);

}  // namespace korvel::platform
