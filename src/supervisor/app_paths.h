// Where the daemon's files and the user's data live. Resolved once by the
// set-up before any other thread starts; read-only afterwards, so readers
// take no lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/ownership.h"

namespace korvel {

struct AppPaths {
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> daemon_dir;
};

// Fills the process-wide AppPaths once from the executable's directory; later
// calls do nothing. Never fails: a location it cannot find stays absent. A
// data directory that check_data_dir refuses is not used: standard error and
// the log of the default one (default_data_dir) say why, and the default is
// used in its place when check_data_dir accepts it.
void resolve_app_paths();

struct DataDirVerdict {
  bool usable = true;
  std::string message;  // what to report, if anything
};

// The viewer token lives in the data directory, so it must be the user's
// alone: one that another user could swap for their own (a folder on the
// way that others may change, see platform::first_unsafe_folder) or that
// belongs to another user is not used; one of the user's own that others
// can enter is narrowed to 0700 (POSIX).
DataDirVerdict check_data_dir(const std::filesystem::path& dir);

// "<entry> can be changed by other users" and the like, for a log line.
std::string describe_unsafe(const platform::UnsafeEntry& unsafe);

// Which data directory to use, given the one the rules chose and the
// default (default_data_dir): the chosen one when check_data_dir accepts it,
// else the default when that is accepted (and then created, so its log can
// say why). `refusal` says why the chosen one is not used (a line per
// directory refused; empty when it is used), `note` what check_data_dir
// reports of the one used.
struct DataDirChoice {
  std::optional<std::filesystem::path> data_dir;
  std::string refusal;
  std::string note;
};
DataDirChoice choose_data_dir(const std::optional<std::filesystem::path>& chosen,
                              const std::optional<std::filesystem::path>& fallback);

// The resolved locations; both absent until resolve_app_paths has run.
const AppPaths& app_paths();

// The resolution rules on their own, for a given resource directory (the
// directory holding the executable).
AppPaths resolve_app_paths_from(const std::optional<std::filesystem::path>& resource_dir);

std::optional<std::filesystem::path> home_dir();

// The per-user data directory without the install-relative rule:
// $XDG_DATA_HOME/Loomstead or ~/.local/share/Loomstead; on Windows
// %LOCALAPPDATA%\Loomstead (known folder, then the variable, then the
// profile).
std::optional<std::filesystem::path> default_data_dir();

// `\\?\C:\x` -> `C:\x`; any other path unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// Replaces the process-wide AppPaths. Only for tests, which run each case with
// its own directories.
void set_app_paths_for_testing(AppPaths paths);

}  // namespace korvel
