#include "platform/crash_trace.h"
#include "shell/boot_command.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/utf8.h"
#include "daemon_client/probe.h"
#include "daemon_client/viewer_url.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/path_rules.h"
#include "platform/platform.h"
#include "supervisor/app_paths.h"
#include "supervisor/launch.h"
#include "supervisor/state_files.h"

namespace korvel {
namespace {

using Clock = platform::MonotonicClock;

// A login code is good for a limited time: an early outcome the page did not
// ask for this soon is not handed out.
constexpr std::chrono::seconds kEarlyOutcomeLifetime{10};

// The outcome of the command started before the page asked.
struct EarlyCommand {
  std::mutex mutex;  // guards the rest
  std::condition_variable finished;
  bool started = false;
  bool ready = false;
  bool taken = false;
  Clock::time_point ready_at;
  CommandOutcome outcome;
};

EarlyCommand& early_command() {
  static EarlyCommand command;
  return command;
}

CommandOutcome run_guarded() noexcept {
  try {
    return ensure_daemon_and_url();
  } catch (const std::exception& e) {
    return {false, std::string("ensure_daemon_and_url failed: ") + e.what()};
  } catch (...) {
    return {false, "ensure_daemon_and_url failed: unknown error"};
  }
}

std::optional<CommandOutcome> take_early_outcome() {
  EarlyCommand& early = early_command();
  std::unique_lock lock(early.mutex);
  if (!early.started || early.taken) return std::nullopt;
  early.taken = true;
  early.finished.wait(lock, [&] { return early.ready; });
  if (Clock::now() - early.ready_at > kEarlyOutcomeLifetime) return std::nullopt;
  return std::move(early.outcome);
}

constexpr const char* kLogFileName = "daemon.log";
constexpr const char* kHintBefore = "The Korvel daemon didn't start. Check ";
// Where the log is when Korvel knows of no data directory, or on Windows
// when it is the usual one.
constexpr const char* kUsualLogFile = "%LOCALAPPDATA%\\Loomstead\\daemon.log";

// `path` as compared text, without trailing separators.
std::string compared_path(const std::filesystem::path& path) {
  std::string text = platform::fold_path_text(path_to_text(path));
  while (!text.empty() && text.back() == platform::kPathSeparator) text.pop_back();
  return text;
}

// 0 until an address was handed out.
std::atomic<std::uint16_t> g_handed_out_port{0};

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

CommandOutcome run_boot_command() noexcept {
  std::optional<CommandOutcome> outcome;
  try {
    outcome = take_early_outcome();
  } catch (...) {
    // Without the early outcome the call does the work itself.
  }
  if (!outcome) outcome = run_guarded();
  if (outcome->ok) {
    if (auto port = daemon_port_in(outcome->text)) g_handed_out_port.store(*port);
  }
  return std::move(*outcome);
}

void start_boot_command_early() {
  EarlyCommand& early = early_command();
  try {
    std::lock_guard lock(early.mutex);
    if (early.started) return;
    std::thread([&early] {
      const platform::ThreadCrashStack crash_stack;
      CommandOutcome outcome = run_guarded();
      std::lock_guard lock(early.mutex);
      early.outcome = std::move(outcome);
      early.ready_at = Clock::now();
      early.ready = true;
      early.finished.notify_all();
    }).detach();
    early.started = true;
  } catch (const std::system_error&) {
    // No thread: the page's first call does the work when it asks.
  }
}

std::string shown_log_file(const std::filesystem::path& data_dir) {
  const std::string dir = compared_path(data_dir);
  if constexpr (platform::kWindows) {
    auto local = platform::get_env_path("LOCALAPPDATA");
    if (local && dir == compared_path(*local / "Loomstead")) return kUsualLogFile;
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
  return kHintBefore + (data_dir ? shown_log_file(*data_dir) : std::string(kUsualLogFile)) + ".";
}

NavigationTarget window_navigation_target(std::string_view uri, std::string_view boot_page_uri) {
  const NavigationTarget target = navigation_target(uri, boot_page_uri, read_daemon_port());
  const std::uint16_t handed_out = g_handed_out_port.load();
  if (target != NavigationTarget::kWindow && handed_out != 0 &&
      navigation_target(uri, boot_page_uri, handed_out) == NavigationTarget::kWindow) {
    return NavigationTarget::kWindow;
  }
  return target;
}

}  // namespace korvel
