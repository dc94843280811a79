// Login autostart through the per-user Run key. The key is a parameter so the
// tests can run the same logic against a scratch key.
#pragma once

#include <filesystem>
#include <string>

namespace korvel {

inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValueName = "Korvel";

// The Run entry's command: the executable in double quotes, then
// " --autostarted". A leading \\?\ is removed from the path first.
std::string autostart_command(const std::filesystem::path& executable);

// register_autostart for `executable`, with HKEY_CURRENT_USER\`subkey` in
// place of the Run key.
void register_autostart_in(const std::string& subkey, const std::filesystem::path& executable);

}  // namespace korvel
