#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "platform/ownership.h"

namespace korvel::platform {
namespace {

std::optional<UnsafeEntry> unsafe_along(const std::filesystem::path& file) {
  const uid_t user = ::getuid();
  std::filesystem::path entry;
  for (const auto& part : file) {
    entry /= part;
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) return UnsafeEntry{entry, UnsafeReason::kCannotInspect};
    if (info.st_uid != user && info.st_uid != 0)
      return UnsafeEntry{entry, UnsafeReason::kOtherOwner};
    // A link's own mode means nothing; what it points to is checked on the
    // resolved path. The sticky bit does not help: another user may still
    // take a name that has gone away.
    if (!S_ISLNK(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return UnsafeEntry{entry, UnsafeReason::kOthersMayWrite};
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<UnsafeEntry> first_unsafe_entry(const std::filesystem::path& file) {
  if (!file.is_absolute()) return UnsafeEntry{file, UnsafeReason::kCannotInspect};
  if (auto unsafe = unsafe_along(file)) return unsafe;
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(file, error);
  if (error) return UnsafeEntry{file, UnsafeReason::kCannotInspect};
  if (resolved != file) return unsafe_along(resolved);
  return std::nullopt;
}

}  // namespace korvel::platform
