// The login autostart entry as a desktop entry file (Linux desktops read
// korvel.desktop from the user's autostart directory). The text functions are
// pure; register_autostart_in touches only the file it is given and the
// diagnostic log. Runs on one thread at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {

// The Exec= value that starts `program` with "--autostarted": the program
// quoted as a desktop entry argument, so any path comes back unchanged from
// parse_exec_argv (and from a desktop's own launcher).
std::string autostart_exec_value(std::string_view program);

// The TryExec= value naming `program`: the path as a desktop entry string
// stores it, so any path comes back unchanged from desktop_entry_value.
std::string autostart_try_exec_value(std::string_view program);

// The argument list a desktop runs for an Exec= value as it stands in the
// file, or nothing when the value is malformed (a bad escape, an unclosed
// quote, a field code other than %%, or a reserved character outside quotes).
std::optional<std::vector<std::string>> parse_exec_argv(std::string_view value);

// The value of `key` in the [Desktop Entry] group as it stands in the file
// (escapes untouched), or nothing when the group has none.
std::optional<std::string> desktop_entry_value(std::string_view content, std::string_view key);

// desktop_entry_value for Exec=.
std::optional<std::string> desktop_entry_exec(std::string_view content);

// The whole file to write for `exec_value` and `try_exec_value`, keeping the
// user's Hidden= and X-GNOME-Autostart-enabled= lines from `old_content`
// when it has them.
std::string autostart_desktop_entry(std::string_view exec_value, std::string_view try_exec_value,
                                    std::optional<std::string_view> old_content);

// Makes `desktop_file` start `program` at login: rewritten whole when it is
// missing, unreadable or its Exec= or TryExec= differs, and logged; left
// alone (silently) when it already matches. Silent when its directory cannot be created.
void register_autostart_in(const std::filesystem::path& program,
                           const std::filesystem::path& desktop_file);

}  // namespace korvel
