/*
 * Works out once per process where the daemon's files and the user's data lie, and publishes the
 * answer through an atomic pointer. The executable's folder leads to the daemon's folder, that one
 * to a data directory beside the install, and the platform's per-user place stands in where either
 * step finds nothing. The choice is then checked for ownership and access, with the per-user place
 * as second choice. Log lines find their file through the published paths, so they are written
 * only after the store.
 */
#include "supervisor/app_paths.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "common/utf8.h"
#include "platform/crash_trace.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/ownership.h"
#include "platform/path_rules.h"
#include "platform/platform.h"
#include "supervisor/log.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
constexpr const char* kDataDirName = "Loomstead";

// The pointer starts at an empty value and not at null, so app_paths() can dereference it without
// a check even before the set-up has run.
const AppPaths kUnresolved{};
std::atomic<const AppPaths*> g_app_paths{&kUnresolved};

std::optional<fs::path> parent_of(const fs::path& path) {
  // A root is its own parent_path(), so without this test a climb from "/" would never run out; an
  // empty path ends here too.
  if (!path.has_relative_path()) return std::nullopt;
  return path.parent_path();
}

bool holds_daemon(const fs::path& dir) {
  return platform::entry_exists(dir / platform::kNodeExecutableName) &&
         platform::entry_exists(dir / "daemon.mjs");
}

std::optional<fs::path> find_daemon_dir(const fs::path& resource_dir) {
  // The first folder that holds both the Node.js executable and daemon.mjs wins; one with only
  // half of the pair is passed over.
  for (const fs::path& candidate :
       {resource_dir / "daemon", resource_dir / "resources" / "daemon", resource_dir}) {
    if (holds_daemon(candidate)) return strip_verbatim_prefix(candidate);
  }
  return std::nullopt;
}

// The data directory next to an install that lives inside the user's home,
// e.g. <home>/apps/Korvel/daemon gives <home>/apps/Loomstead.
std::optional<fs::path> install_relative_data_dir(const fs::path& daemon_dir) {
  auto parent = parent_of(daemon_dir);
  if (!parent) return std::nullopt;
  auto grandparent = parent_of(*parent);
  if (!grandparent) return std::nullopt;
  auto home = home_dir();
  if (!home) return std::nullopt;
  fs::path candidate = *grandparent / kDataDirName;
  std::string c = platform::fold_path_text(path_to_text(candidate));
  std::string h = platform::fold_path_text(path_to_text(*home));
  while (!h.empty() && h.back() == platform::kPathSeparator) h.pop_back();
  // The separator test keeps a sibling with the same beginning out. With home "/home/u" (7
  // characters), "/home/u/apps/Loomstead" has '/' at index 7 and is inside, while
  // "/home/user2/Loomstead" has 's' there and is not. Home's trailing separators had to go first,
  // or index h.size() would fall past the separator.
  bool inside = c == h || (c.size() > h.size() && c.compare(0, h.size(), h) == 0 &&
                           c[h.size()] == platform::kPathSeparator);
  if (!inside) return std::nullopt;
  return candidate;
}

std::optional<fs::path> platform_data_dir() {
  if constexpr (platform::kWindows) {
    if (auto known = platform::local_app_data_dir()) return *known / kDataDirName;
    if (auto env = platform::get_env_path("LOCALAPPDATA")) return *env / kDataDirName;
    if (auto home = home_dir()) return *home / "AppData" / "Local" / kDataDirName;
  } else {
    auto xdg = platform::get_env_path("XDG_DATA_HOME");
    // A relative value would name a different place for each working directory, so it counts as
    // unset.
    if (xdg && xdg->is_absolute()) return *xdg / kDataDirName;
    if (auto home = home_dir()) return *home / ".local" / "share" / kDataDirName;
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path) {
  auto text = path_to_text_exact(path);
  // The literal is four characters once unescaped, the same four that substr drops below. A path
  // without an exact text form is returned as it came, not rebuilt from altered text.
  if (!text || text->compare(0, 4, "\\\\?\\") != 0) return path;
  return text_to_path(std::string_view(*text).substr(4));
}

std::optional<std::filesystem::path> home_dir() {
  auto home = platform::get_env_path(platform::kWindows ? "USERPROFILE" : "HOME");
  if (home && home->is_absolute()) return home;
  return platform::account_home_dir();
}

AppPaths resolve_app_paths_from(const std::optional<std::filesystem::path>& resource_dir) {
  AppPaths paths;
  if (resource_dir) paths.daemon_dir = find_daemon_dir(*resource_dir);
  // The place beside the install comes first; an install outside the home, such as
  // /opt/Korvel/daemon, yields nothing here and leaves the choice to platform_data_dir.
  if (paths.daemon_dir) paths.data_dir = install_relative_data_dir(*paths.daemon_dir);
  if (!paths.data_dir) paths.data_dir = platform_data_dir();
  return paths;
}

std::optional<std::filesystem::path> default_data_dir() { return platform_data_dir(); }

std::string describe_unsafe(const platform::UnsafeEntry& unsafe) {
  const char* why = "cannot be inspected";
  switch (unsafe.reason) {
    case platform::UnsafeReason::kOtherOwner:
      why = "belongs to another user";
      break;
    case platform::UnsafeReason::kOthersMayWrite:
      why = "can be changed by other users";
      break;
    case platform::UnsafeReason::kCannotInspect:
      break;
  }
  return path_to_text(unsafe.entry) + " " + why;
}

DataDirVerdict check_data_dir(const std::filesystem::path& dir) {
  std::string detail;
  const std::string where = path_to_text(dir);
  // Another user who may rename a folder on the way could put a directory of
  // their own there at any time, with their port, token and links.
  if (auto unsafe = platform::first_unsafe_folder(dir)) {
    return {false, "not using data directory " + where + ": " + describe_unsafe(*unsafe)};
  }
  switch (platform::make_directory_private(dir, &detail)) {
    case platform::DirectoryPrivacy::kPrivate:
      return {true, {}};
    case platform::DirectoryPrivacy::kTightened:
      return {true,
              "data directory " + where + " was open to other users (" + detail + "); now 0700"};
    case platform::DirectoryPrivacy::kForeignOwner:
      return {false, "not using data directory " + where + ": it belongs to another user (" +
                         detail + ")"};
    case platform::DirectoryPrivacy::kUnknown:
      break;
  }
  return {true, "could not make data directory " + where + " private: " + detail};
}

DataDirChoice choose_data_dir(const std::optional<std::filesystem::path>& chosen,
                              const std::optional<std::filesystem::path>& fallback) {
  DataDirChoice choice;
  if (!chosen) return choice;
  DataDirVerdict verdict = check_data_dir(*chosen);
  if (verdict.usable) {
    choice.data_dir = chosen;
    choice.note = std::move(verdict.message);
    return choice;
  }
  choice.refusal = std::move(verdict.message);
  // With the default equal to the refused directory, a second check would only repeat the refusal.
  if (!fallback || *fallback == *chosen) return choice;
  verdict = check_data_dir(*fallback);
  if (!verdict.usable) {
    // The newline keeps one line per refused directory; resolve_app_paths splits standard error's
    // output on it.
    choice.refusal += "\n" + verdict.message;
    return choice;
  }
  choice.refusal += "; using " + path_to_text(*fallback) + " instead";
  choice.data_dir = fallback;
  choice.note = std::move(verdict.message);
  // Made now, not at the first launch, so that its log has the line.
  platform::create_directories(*fallback);
  return choice;
}

void resolve_app_paths() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::optional<fs::path> resource_dir;
    if (auto exe = platform::current_executable_path()) resource_dir = exe->parent_path();
    AppPaths paths = resolve_app_paths_from(resource_dir);
    DataDirChoice choice = choose_data_dir(paths.data_dir, default_data_dir());
    paths.data_dir = choice.data_dir;
    if (!choice.refusal.empty()) {
      for (std::size_t at = 0; at <= choice.refusal.size();) {
        // The last piece has no newline, so find gives npos and min turns that into the size. For
        // "a\nb" the pieces end at 1 and 3, and `at` goes 0, 2, 4, which ends the loop.
        std::size_t end = std::min(choice.refusal.find('\n', at), choice.refusal.size());
        std::fprintf(stderr, "korvel: %s\n", choice.refusal.substr(at, end - at).c_str());
        at = end + 1;
      }
    }
    // A crash from now on leaves its trace beside the daemon's lines.
    if (paths.data_dir) platform::set_crash_trace_dir(*paths.data_dir);
    // Stored only once complete and never freed, since readers keep plain references to it without
    // a lock. The log lines below need it in place: append_log_line drops its message while
    // data_dir is absent.
    g_app_paths.store(new AppPaths(std::move(paths)));
    if (!choice.refusal.empty()) append_log_line(choice.refusal);
    if (!choice.note.empty()) append_log_line(choice.note);
  });
}

const AppPaths& app_paths() { return *g_app_paths.load(); }

void set_app_paths_for_testing(AppPaths paths) {
  // Earlier ones are kept: a reader on another thread may still hold one.
  static std::mutex lock;
  // Held by pointer, so growth of the vector moves the pointers and not the AppPaths that readers
  // refer to.
  static std::vector<std::unique_ptr<AppPaths>> installed;
  std::lock_guard guard(lock);
  installed.push_back(std::make_unique<AppPaths>(std::move(paths)));
  g_app_paths.store(installed.back().get());
}

}  // namespace korvel
