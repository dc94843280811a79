#include "shell/boot_command.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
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
#include "platform/crash_trace.h"
#include "platform/crypto.h"
#include "platform/environment.h"
#include "platform/path_rules.h"
#include "platform/platform.h"
#include "shell/login_code_guard.h"
#include "supervisor/app_paths.h"
#include "supervisor/launch.h"
#include "supervisor/state_files.h"

namespace korvel {
namespace {

using Clock = platform::MonotonicClock;

// A login code is good for a limited time: an early outcome the page did not
// ask for this soon is not handed out, nor kept in memory.
constexpr std::chrono::seconds kEarlyOutcomeLifetime{10};
// The proof behind an early outcome older than this is checked again, with
// one probe, before the address is handed out.
constexpr std::chrono::seconds kEarlyProofFreshness{1};

Clock::time_point steady_now() { return Clock::now(); }

// The outcome of the command started before the page asked.
struct EarlyCommand {
  std::mutex mutex;  // guards the rest
  std::condition_variable changed;
  Clock::time_point (*now)() = steady_now;
  bool started = false;
  bool running = false;  // its thread has not ended yet
  bool ready = false;
  bool claimed = false;    // by the first call
  bool collected = false;  // the outcome is out of here
  bool expired = false;    // cleared untaken
  Clock::time_point ready_at;
  CommandOutcome outcome;
};

EarlyCommand& early_command() {
  static EarlyCommand command;
  return command;
}

// Overwrites the text before it is freed, so the login code in it is gone.
void wipe(CommandOutcome& outcome) {
  platform::wipe_secret(outcome.text);
  outcome.text.shrink_to_fit();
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

enum class EarlyUse { kTake, kProbeFirst, kRunAfresh };

EarlyUse early_use(const CommandOutcome& outcome, Clock::duration age) {
  if (age > kEarlyOutcomeLifetime) return EarlyUse::kRunAfresh;
  if (age <= kEarlyProofFreshness) return EarlyUse::kTake;
  // A failure this old says little about now; only an address has a proof
  // to check.
  return outcome.ok ? EarlyUse::kProbeFirst : EarlyUse::kRunAfresh;
}

// The early outcome for the first call, once: waited for while it is under
// way, and cleared from memory whether it is used or not.
std::optional<CommandOutcome> take_early_outcome() {
  EarlyCommand& early = early_command();
  std::unique_lock lock(early.mutex);
  if (!early.started || early.claimed) return std::nullopt;
  early.claimed = true;
  early.changed.wait(lock, [&] { return early.ready; });
  if (early.expired) return std::nullopt;
  CommandOutcome outcome = std::move(early.outcome);
  wipe(early.outcome);
  early.collected = true;
  const EarlyUse use = early_use(outcome, early.now() - early.ready_at);
  lock.unlock();
  early.changed.notify_all();
  // The probe is the proof's round trip only; no lock is held for it.
  if (use == EarlyUse::kTake ||
      (use == EarlyUse::kProbeFirst && probe_daemon_health() == DaemonHealth::Healthy)) {
    return outcome;
  }
  wipe(outcome);
  return std::nullopt;
}

// The early command's thread: runs it, keeps the outcome for the page, and
// clears it when its lifetime ends untaken.
void run_early(EarlyCommand& early) {
  const platform::ThreadCrashStack crash_stack;
  CommandOutcome outcome = run_guarded();
  std::unique_lock lock(early.mutex);
  early.outcome = std::move(outcome);
  early.ready_at = early.now();
  early.ready = true;
  early.changed.notify_all();
  if (!early.changed.wait_for(lock, kEarlyOutcomeLifetime, [&] { return early.collected; })) {
    wipe(early.outcome);
    early.expired = true;
  }
  early.running = false;
  early.changed.notify_all();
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

// Whether a program without the proof holds the port, as last heard.
struct Standing {
  std::mutex mutex;  // guards the rest
  bool disowned = false;
  unsigned changes = 0;
};

Standing& standing() {
  static Standing s;
  return s;
}

unsigned standing_changes() {
  std::lock_guard lock(standing().mutex);
  return standing().changes;
}

// An address handed out was proven just now: unless the watchdog spoke in
// the meantime, the daemon's origin is the window's again.
void proven_since(unsigned changes) {
  std::lock_guard lock(standing().mutex);
  if (standing().changes == changes) standing().disowned = false;
}

bool port_disowned() {
  std::lock_guard lock(standing().mutex);
  return standing().disowned;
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

CommandOutcome run_boot_command() noexcept {
  const unsigned changes = standing_changes();
  std::optional<CommandOutcome> outcome;
  try {
    outcome = take_early_outcome();
  } catch (...) {
    // Without the early outcome the call does the work itself.
  }
  if (!outcome) outcome = run_guarded();
  if (outcome->ok) {
    if (auto port = daemon_port_in(outcome->text)) g_handed_out_port.store(*port);
    remember_handed_out_code(outcome->text);
    proven_since(changes);
  }
  return std::move(*outcome);
}

void note_port_standing(PortStanding heard) {
  std::lock_guard lock(standing().mutex);
  standing().disowned = heard == PortStanding::kNotOurs;
  ++standing().changes;
}

void start_boot_command_early() {
  EarlyCommand& early = early_command();
  try {
    std::lock_guard lock(early.mutex);
    if (early.started) return;
    std::thread(run_early, std::ref(early)).detach();
    early.started = true;
    early.running = true;
  } catch (const std::system_error&) {
    // No thread: the page's first call does the work when it asks.
  }
}

void set_boot_clock_for_testing(MonotonicNow now) {
  EarlyCommand& early = early_command();
  std::unique_lock lock(early.mutex);
  early.changed.wait(lock, [&] { return !early.running; });
  early.now = now != nullptr ? now : steady_now;
  early.started = early.ready = early.claimed = early.collected = early.expired = false;
  wipe(early.outcome);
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

window_core::Ports window_ports() {
  return {read_daemon_port(), g_handed_out_port.load(), port_disowned()};
}

NavigationTarget window_navigation_target(std::string_view uri, std::string_view boot_page_uri) {
  return window_core::target_of(uri, boot_page_uri, window_ports());
}

}  // namespace korvel
