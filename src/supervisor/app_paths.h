// Where the daemon's files and the user's data live. Resolved once by the
// set-up before any other thread starts; read-only afterwards, so readers
// take no lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace korvel {

struct AppPaths {
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> daemon_dir;
};

// Fills the process-wide AppPaths once from the executable's directory; later
// calls do nothing. Never fails: a location it cannot find stays absent, and
// so does a data directory that check_data_dir refuses.
void resolve_app_paths();

struct DataDirVerdict {
  bool usable = true;
  std::string message;  // what to report, if anything
};

// The viewer token lives in the data directory, so it must be the user's
// alone: one of another user's is not used; one of the user's own that
// others can enter is narrowed to 0700 (POSIX).
DataDirVerdict check_data_dir(const std::filesystem::path& dir);

// The resolved locations; both absent until resolve_app_paths has run.
const AppPaths& app_paths();

// The resolution rules on their own, for a given resource directory (the
// directory holding the executable).
AppPaths resolve_app_paths_from(const std::optional<std::filesystem::path>& resource_dir);

std::optional<std::filesystem::path> home_dir();

// `\\?\C:\x` -> `C:\x`; any other path unchanged.
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// Replaces the process-wide AppPaths. Only for tests, which run each case with
// its own directories.
void set_app_paths_for_testing(AppPaths paths);

}  // namespace korvel
