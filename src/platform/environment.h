// The process environment and the per-user folders the system knows.
// Thread-safe for readers; nothing here changes the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvel::platform {

// The variable's value (possibly empty), or nothing when it is not set.
std::optional<std::string> get_env(const char* name);

// Same as get_env, as a platform path (no lossy conversion on Windows).
std::optional<std::filesystem::path> get_env_path(const char* name);

// The user's profile directory as the account database knows it
// (the passwd entry of the real uid / FOLDERID_Profile).
std::optional<std::filesystem::path> account_home_dir();

// FOLDERID_LocalAppData on Windows; nothing on other systems.
std::optional<std::filesystem::path> local_app_data_dir();

// Full path of the running executable.
std::optional<std::filesystem::path> current_executable_path();

}  // namespace korvel::platform
