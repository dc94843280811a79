// Per-user registry keys, for the login autostart entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvel::platform {

// A key under HKEY_CURRENT_USER, open with full access; closed when dropped.
class UserRegistryKey {
 public:
  // Opens HKEY_CURRENT_USER\`subkey`, creating it when missing.
  static std::optional<UserRegistryKey> create_or_open(const std::string& subkey);

  UserRegistryKey(UserRegistryKey&& other) noexcept;
  UserRegistryKey& operator=(UserRegistryKey&& other) noexcept;
  UserRegistryKey(const UserRegistryKey&) = delete;
  UserRegistryKey& operator=(const UserRegistryKey&) = delete;
  ~UserRegistryKey();

  // The value's text when it is a REG_SZ, REG_EXPAND_SZ (not expanded) or
  // REG_MULTI_SZ: UTF-16 decoded (an unpaired surrogate becomes U+FFFD),
  // trailing NULs removed, the separators of a multi-string as line feeds.
  // Nothing when the value is missing, unreadable or of any other type.
  std::optional<std::string> read_text(const std::string& name) const;

  // Writes `text` as a REG_SZ with its terminating NUL, replacing the value
  // whatever its type. 0 on success, otherwise the system's error code.
  int write_text(const std::string& name, const std::string& text);

 private:
  explicit UserRegistryKey(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace korvel::platform
