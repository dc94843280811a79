#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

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

bool is_trusted_owner(const struct stat& info, uid_t user) {
  return info.st_uid == user || info.st_uid == 0;
}

std::optional<UnsafeEntry> unsafe_folders_along(const std::filesystem::path& dir) {
  const uid_t user = ::getuid();
  std::vector<std::filesystem::path> chain;
  std::filesystem::path entry;
  for (const auto& part : dir) chain.push_back(entry /= part);
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    struct stat info {};
    if (::lstat(chain[i].c_str(), &info) != 0) return UnsafeEntry{chain[i], UnsafeReason::kCannotInspect};
    if (!is_trusted_owner(info, user)) return UnsafeEntry{chain[i], UnsafeReason::kOtherOwner};
    if (S_ISLNK(info.st_mode) || (info.st_mode & (S_IWGRP | S_IWOTH)) == 0) continue;
    // Others may write here. Only the sticky bit over an entry of ours that
    // is there keeps them from putting their own in its place.
    struct stat next {};
    const bool next_exists = ::lstat(chain[i + 1].c_str(), &next) == 0;
    if (!next_exists && errno != ENOENT) return UnsafeEntry{chain[i + 1], UnsafeReason::kCannotInspect};
    if ((info.st_mode & S_ISVTX) == 0 || !next_exists || !is_trusted_owner(next, user)) {
      return UnsafeEntry{chain[i], UnsafeReason::kOthersMayWrite};
    }
  }
  return std::nullopt;
}

// The part of `dir` that exists; the rest is made by us, private.
std::filesystem::path existing_part(const std::filesystem::path& dir) {
  std::filesystem::path existing = dir;
  struct stat info {};
  while (::lstat(existing.c_str(), &info) != 0 && errno == ENOENT && existing.has_relative_path()) {
    existing = existing.parent_path();
  }
  return existing;
}

}  // namespace

std::optional<UnsafeEntry> first_unsafe_folder(const std::filesystem::path& dir) {
  if (!dir.is_absolute()) return UnsafeEntry{dir, UnsafeReason::kCannotInspect};
  const std::filesystem::path existing = existing_part(dir);
  // Checked as far as it exists, plus the first missing entry, whose
  // folder must then be closed to others.
  std::filesystem::path checked = existing;
  if (existing != dir) {
    const auto rest = dir.lexically_relative(existing);
    checked /= *rest.begin();
  }
  if (auto unsafe = unsafe_folders_along(checked)) return unsafe;
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(existing, error);
  if (error) return UnsafeEntry{existing, UnsafeReason::kCannotInspect};
  if (resolved == existing) return std::nullopt;
  // A link on the way: the same along where it leads.
  std::filesystem::path resolved_checked = resolved;
  if (existing != dir) resolved_checked /= *dir.lexically_relative(existing).begin();
  return unsafe_folders_along(resolved_checked);
}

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
