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

// The first folder that would let another user put something of theirs in
// the place of `dir` (a directory of the user's data, which need not exist
// yet) or into it: a folder above it that others may change, or, when `dir`
// or its parents are still missing, the nearest existing one that others may
// write into (they could make the missing part first). On POSIX a folder
// with the sticky bit counts as safe above an entry of the user's or root's
// that exists: nobody else may rename or remove that entry. `dir` itself is
// not weighed on POSIX (the data directory's own mode is narrowed by
// make_directory_private); on Windows, where nothing narrows it, others must
// not be able to add to it either. Also along the path `dir` resolves to.
std::optional<UnsafeEntry> first_unsafe_folder(const std::filesystem::path& dir);

}  // namespace korvel::platform
