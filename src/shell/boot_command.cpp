#include "shell/boot_command.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "common/utf8.h"
#include "daemon_client/probe.h"
#include "daemon_client/viewer_url.h"
#include "platform/environment.h"
#include "platform/path_rules.h"
#include "platform/platform.h"
#include "shell/early_answer.h"
#include "shell/boot_texts.h"
#include "shell/login_code_guard.h"
#include "shell/port_standing.h"
#include "supervisor/app_paths.h"
#include "supervisor/launch.h"
#include "supervisor/state_files.h"

namespace korvel {
namespace {

constexpr const char* kLogFileName = "daemon.log";

// `path` as compared text, without trailing separators.
std::string compared_path(const std::filesystem::path& path) {
  std::string text = platform::fold_path_text(path_to_text(path));
  while (!text.empty() && text.back() == platform::kPathSeparator) text.pop_back();
  return text;
}

}  // namespace

CommandOutcome ensure_daemon_and_url() {
  if (ensure_daemon()) return {true, viewer_url()};
  // A fresh look: only a foreign program on the port earns the port message.
  if (probe_daemon_health() == DaemonHealth::NotOurs) {
    return {false, "Port " + std::to_string(read_daemon_port()) +
                       " is in use by another program, so the Korvel daemon can't start."};
  }
  return {false, "The Korvel daemon did not start."};
}

CommandOutcome run_guarded_boot_command() noexcept {
  try {
    return ensure_daemon_and_url();
  } catch (const std::exception& e) {
    return {false, std::string("ensure_daemon_and_url failed: ") + e.what()};
  } catch (...) {
    return {false, "ensure_daemon_and_url failed: unknown error"};
  }
}

CommandOutcome run_boot_command() noexcept {
  const unsigned changes = port_standing_changes();
  std::optional<CommandOutcome> outcome;
  try {
    outcome = take_early_answer();
  } catch (...) {
    // Without the early outcome the call does the work itself.
  }
  if (!outcome) outcome = run_guarded_boot_command();
  if (outcome->ok) {
    note_handed_out_address(outcome->text, changes);
    remember_handed_out_code(outcome->text);
  }
  return std::move(*outcome);
}

std::string shown_log_file(const std::filesystem::path& data_dir) {
  const std::string dir = compared_path(data_dir);
  if constexpr (platform::kWindows) {
    auto local = platform::get_env_path("LOCALAPPDATA");
    if (local && dir == compared_path(*local / "Loomstead")) {
      return std::string(boot_texts::kUsualLogFile);
    }
  } else if (auto home = home_dir()) {
    // A home of "/" would make every path one under "~".
    const std::string prefix = compared_path(*home) + platform::kPathSeparator;
    if (prefix.size() > 1 && dir.size() > prefix.size() &&
        dir.compare(0, prefix.size(), prefix) == 0) {
      return "~/" + dir.substr(prefix.size()) + "/" + kLogFileName;
    }
  }
  return path_to_text(data_dir / kLogFileName);
}

std::string boot_page_hint() {
  const auto& data_dir = app_paths().data_dir;
  // Where Korvel knows of no data directory, the usual log.
  return std::string(boot_texts::kHintBefore) +
         (data_dir ? shown_log_file(*data_dir) : std::string(boot_texts::kUsualLogFile)) +
         std::string(boot_texts::kHintAfter);
}

}  // namespace korvel
