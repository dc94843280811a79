/*
 * Environment values come from getenv, the home directory from the account database and the
 * executable's path from procfs; a failed lookup gives nothing.
 */
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/environment.h"

namespace korvel::platform {

std::optional<std::string> get_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> get_env_path(const char* name) {
  auto value = get_env(name);
  if (!value) return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> account_home_dir() {
  long size_hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit; 16384 bytes then serve.
  std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // A missing account is no error: the call returns 0 and leaves result null. pw_dir points into
  // buffer, so the path is copied out before returning.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 ||
      result == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(entry.pw_dir);
}

std::optional<std::filesystem::path> local_app_data_dir() { return std::nullopt; }

std::optional<std::filesystem::path> current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

}  // namespace korvel::platform
