#include "shell/early_answer.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "daemon_client/probe.h"
#include "platform/clock.h"
#include "platform/crash_trace.h"
#include "platform/crypto.h"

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

// Where the early answer is. The first call claims it, running or ready;
// once taken or expired it is gone.
enum class Stage {
  kIdle,            // no early command started
  kRunning,         // its thread runs the command
  kRunningClaimed,  // the first call waits for it
  kReady,           // the outcome waits for the first call
  kReadyClaimed,    // the outcome is the waiting first call's
  kTaken,           // the first call has it; nothing is kept here
  kExpired,         // nobody asked in time; wiped
};

struct EarlyAnswer {
  std::mutex mutex;  // guards the rest
  std::condition_variable changed;
  Clock::time_point (*now)() = steady_now;
  Stage stage = Stage::kIdle;
  // The early thread has not ended yet (it outlives the stage it set last).
  bool thread_running = false;
  Clock::time_point ready_at;
  CommandOutcome outcome;
};

EarlyAnswer& early_answer() {
  static EarlyAnswer answer;
  return answer;
}

enum class EarlyUse { kTake, kProbeFirst, kRunAfresh };

EarlyUse early_use(const CommandOutcome& outcome, Clock::duration age) {
  if (age > kEarlyOutcomeLifetime) return EarlyUse::kRunAfresh;
  if (age <= kEarlyProofFreshness) return EarlyUse::kTake;
  // A failure this old says little about now; only an address has a proof
  // to check.
  return outcome.ok ? EarlyUse::kProbeFirst : EarlyUse::kRunAfresh;
}

// The early command's thread: runs it, keeps the outcome for the page, and
// wipes it when its lifetime ends untaken.
void run_early(EarlyAnswer& early) {
  const platform::ThreadCrashStack crash_stack;
  CommandOutcome outcome = run_guarded_boot_command();
  std::unique_lock lock(early.mutex);
  early.outcome = std::move(outcome);
  early.ready_at = early.now();
  early.stage = early.stage == Stage::kRunningClaimed ? Stage::kReadyClaimed : Stage::kReady;
  early.changed.notify_all();
  if (!early.changed.wait_for(lock, kEarlyOutcomeLifetime,
                              [&] { return early.stage == Stage::kTaken; })) {
    wipe(early.outcome);
    early.stage = Stage::kExpired;
  }
  early.thread_running = false;
  early.changed.notify_all();
}

}  // namespace

void wipe(CommandOutcome& outcome) {
  platform::wipe_secret(outcome.text);
  outcome.text.shrink_to_fit();
}

std::optional<CommandOutcome> take_early_answer() {
  EarlyAnswer& early = early_answer();
  std::unique_lock lock(early.mutex);
  if (early.stage == Stage::kRunning) {
    early.stage = Stage::kRunningClaimed;
    early.changed.wait(lock, [&] { return early.stage != Stage::kRunningClaimed; });
  } else if (early.stage == Stage::kReady) {
    early.stage = Stage::kReadyClaimed;
  } else {
    return std::nullopt;
  }
  if (early.stage != Stage::kReadyClaimed) return std::nullopt;
  CommandOutcome outcome = std::move(early.outcome);
  wipe(early.outcome);
  early.stage = Stage::kTaken;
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

void start_boot_command_early() {
  EarlyAnswer& early = early_answer();
  try {
    std::lock_guard lock(early.mutex);
    if (early.stage != Stage::kIdle) return;
    std::thread(run_early, std::ref(early)).detach();
    early.stage = Stage::kRunning;
    early.thread_running = true;
  } catch (const std::system_error&) {
    // No thread: the page's first call does the work when it asks.
  }
}

void set_boot_clock_for_testing(MonotonicNow now) {
  EarlyAnswer& early = early_answer();
  std::unique_lock lock(early.mutex);
  early.changed.wait(lock, [&] { return !early.thread_running; });
  early.now = now != nullptr ? now : steady_now;
  early.stage = Stage::kIdle;
  wipe(early.outcome);
}

}  // namespace korvel
