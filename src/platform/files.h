// Whole-file and append-only file access. Every call opens, works and closes:
// no handle outlives a call. Thread-safe; files may be replaced or deleted by
// other processes between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/crypto.h"

namespace korvel::platform {

// The whole content of a regular file, or nothing when it cannot be read.
// Anything else at that path (a FIFO, a device, a directory) reads as
// nothing, at once: the call never waits for another process.
std::optional<std::string> read_file(const std::filesystem::path& file);

// What read_small_file found.
struct SmallFileRead {
  enum class Outcome {
    kRead,         // `content` holds the whole file
    kUnreadable,   // missing, not a regular file, or an error
    kTooLarge,     // over the limit: not read at all
    kOtherOwner,   // put there by another user (POSIX): not read
  };
  Outcome outcome = Outcome::kUnreadable;
  std::string content;
  std::uint32_t owner = 0;  // kOtherOwner: the owner's uid
  // kTooLarge and kOtherOwner: which file this is and how it stood (its
  // device, number, size and time of change), to tell a new one from the
  // same one read again.
  std::string identity;
};

// The content of the regular file `file` when it holds at most `limit`
// bytes. A larger one is not read (nor is one that grows past the limit
// while it is read), so memory stays bounded whatever the file's size. On
// POSIX an entry that belongs to another user (neither this user nor root)
// is not followed or read: in a folder others could once write to, it is
// theirs. Never waits on a FIFO or a device.
SmallFileRead read_small_file(const std::filesystem::path& file, std::size_t limit);

// How a bounded read ends once `length` bytes are in `content`, a buffer of
// `limit` + 1 bytes (the byte past the limit tells a file that grew while it
// was read): the text kept, or the file marked too large with `identity`.
// The buffer is wiped, as the file may be the viewer token.
inline void settle_small_read(SmallFileRead& found, std::string& content, std::size_t length,
                              std::size_t limit, std::string identity) {
  if (length > limit) {
    found.outcome = SmallFileRead::Outcome::kTooLarge;
    found.identity = std::move(identity);
  } else {
    found.outcome = SmallFileRead::Outcome::kRead;
    found.content.assign(content, 0, length);
  }
  wipe_secret(content);
}

// Appends `data` to `file`, creating the file (never its directory). Other
// handles may read, write, rename and delete the file meanwhile. Only a
// regular file is written: a symbolic link (any reparse point on Windows) at
// `file` is never followed. False when the file cannot be opened or the
// write fails.
bool append_to_file(const std::filesystem::path& file, std::string_view data);

std::optional<std::uint64_t> file_size(const std::filesystem::path& file);

// Renames `from` to `to`, replacing `to` when it exists.
bool rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates `dir` and every missing parent, each private to the user (0700 on
// POSIX). True when the directory exists afterwards.
bool create_directories(const std::filesystem::path& dir);

// What make_directory_private found.
enum class DirectoryPrivacy {
  kPrivate,       // only the user could enter it already, or it does not exist
  kTightened,     // the user's own, open to others: now 0700
  kForeignOwner,  // another user's: not to be used
  kUnknown,       // could not be inspected or changed; `detail` says why
};

// Makes the existing directory `dir` the user's alone (POSIX: owned by this
// user, mode 0700). `detail` gets what was found: the old mode, the owner, or
// the error. Directories on Windows keep the ACL they inherited: kPrivate.
DirectoryPrivacy make_directory_private(const std::filesystem::path& dir, std::string* detail);

// True when a directory entry of any kind exists at `entry`; an entry that
// cannot be inspected counts as missing.
bool entry_exists(const std::filesystem::path& entry);

// Writes `data` to a temporary file beside `file` that only the user can read
// (0600 on POSIX), then renames it over `file`: readers see the old or the new
// content, never a part.
bool write_file_atomically(const std::filesystem::path& file, std::string_view data);

}  // namespace korvel::platform
