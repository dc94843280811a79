#include "supervisor/launch.h"

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/utf8.h"
#include "daemon_client/probe.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/ownership.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "supervisor/app_paths.h"
#include "supervisor/log.h"
#include "supervisor/state_files.h"
#include "supervisor/timings.h"

namespace korvel {

std::atomic<bool> quitting{false};
std::atomic<bool> launching{false};

namespace {

using Clock = platform::MonotonicClock;
constexpr std::uint64_t kLogRotateBytes = 5'242'880;

// The daemon this process started, while it is believed to run.
std::mutex g_spawned_daemon_lock;
std::optional<platform::Process> g_spawned_daemon;  // guarded by g_spawned_daemon_lock

bool is_healthy() { return probe_daemon_health() == DaemonHealth::Healthy; }

void rotate_log(const std::filesystem::path& data_dir) {
  const auto log = data_dir / "daemon.log";
  auto size = platform::file_size(log);
  // A log of exactly 5242880 bytes stays; one byte more moves it aside. This runs before the
  // spawn, so the new daemon's output goes to a fresh file.
  if (size && *size > kLogRotateBytes) platform::rename_replace(log, data_dir / "daemon.log.1");
}

// Node.js takes the names of files as UTF-8 text: a script path or a data
// directory whose name is not UTF-8 would reach the daemon changed, naming
// some other place or none. The first such path, or nothing.
std::optional<std::filesystem::path> path_node_cannot_take(const AppPaths& paths) {
  if (!platform::kWindows) {
    const std::filesystem::path script = *paths.daemon_dir / "daemon.mjs";
    if (!path_to_text_exact(script)) return script;
    if (paths.data_dir && !path_to_text_exact(*paths.data_dir)) return *paths.data_dir;
  }
  return std::nullopt;
}

// The path the log last named as the reason not to start the daemon: said
// once, not at every attempt.
std::mutex g_told_lock;
std::filesystem::path g_told_path;  // guarded by g_told_lock

bool first_time_told(const std::filesystem::path& path) {
  std::lock_guard guard(g_told_lock);
  if (g_told_path == path) return false;
  g_told_path = path;
  return true;
}

void launch() {
  const AppPaths& paths = app_paths();
  if (!paths.daemon_dir) {
    append_log_line("bundled daemon (node.exe + daemon.mjs) is missing — reinstall Korvel");
    return;
  }
  if (auto path = path_node_cannot_take(paths)) {
    if (first_time_told(*path)) {
      // Korvel itself takes any name: the line has a log to go to.
      if (paths.data_dir) platform::create_directories(*paths.data_dir);
      append_log_line("not starting the daemon: Node.js cannot open " + path_to_text(*path) +
                      ", whose name is not UTF-8");
    }
    return;
  }
  // The daemon makes its token there: the data directory is held to the
  // start's rule again, since a folder on its way may have been opened to
  // others since.
  if (paths.data_dir) {
    if (auto unsafe = platform::first_unsafe_folder(*paths.data_dir)) {
      if (first_time_told(*paths.data_dir)) {
        append_log_line("not starting the daemon: data directory " +
                        path_to_text(*paths.data_dir) + ": " + describe_unsafe(*unsafe));
      }
      return;
    }
  }
  platform::SpawnRequest request;
  request.program = *paths.daemon_dir / platform::kNodeExecutableName;
  request.arguments = {*paths.daemon_dir / "daemon.mjs"};
  if (paths.data_dir) {
    platform::create_directories(*paths.data_dir);
    rotate_log(*paths.data_dir);
    request.working_dir = *paths.data_dir;
    request.extra_env = {"LOOMSTEAD_HOME", *paths.data_dir};
    request.output_file = *paths.data_dir / "daemon.log";
  }
  auto started = platform::spawn_process(request);
  if (!started.process) {
    append_log_line("failed to start daemon: " + started.error);
    return;
  }
  append_log_line("started daemon (pid " + std::to_string(started.process->pid()) + ")");
  std::optional<platform::Process> replaced;
  {
    std::lock_guard lock(g_spawned_daemon_lock);
    replaced = std::move(g_spawned_daemon);
    g_spawned_daemon = std::move(started.process);
  }
  // `replaced` is released here, outside the lock.
}

// A launch is owned by another caller: wait for it to bring a daemon up.
bool wait_for_other_launch() {
  const auto& t = timings();
  const auto deadline = Clock::now() + t.waiter_limit;
  for (;;) {
    if (Clock::now() >= deadline || quitting.load()) return false;
    std::this_thread::sleep_for(t.poll);
    if (is_healthy()) return true;
    // The owner may have succeeded just after the probe above, so one last probe decides once the
    // flag is down.
    if (!launching.load()) return is_healthy();
  }
}

// Polls until the daemon proves itself, its process is gone and the port is
// empty, the wait runs out, or the user quits.
bool wait_for_health() {
  const auto& t = timings();
  const auto deadline = Clock::now() + t.health_wait;
  for (;;) {
    if (Clock::now() >= deadline || quitting.load()) return false;
    std::this_thread::sleep_for(t.poll);
    if (is_healthy()) return true;
    // A living child may still be starting, so the port is judged only once it is gone. Any answer
    // other than NotRunning then keeps the polling going.
    if (spawned_daemon_alive()) continue;
    if (probe_daemon_health() == DaemonHealth::NotRunning) return false;
  }
}

// Runs the attempts of the caller that owns the launch.
bool launch_until_healthy() {
  // Probed again because another owner may have finished between this caller's first probe and its
  // taking the flag.
  bool ok = is_healthy();
  for (int attempts = 0; !ok && attempts < timings().launch_attempts;) {
    if (quitting.load()) break;
    bool alive = spawned_daemon_alive();
    DaemonHealth health = probe_daemon_health();
    if (health == DaemonHealth::NotRunning && !alive) {
      launch();
    } else if (health == DaemonHealth::NotOurs) {
      append_log_line("port " + std::to_string(read_daemon_port()) +
                      " is held by a program that isn't this user's Korvel daemon — not starting");
      break;
    }
    // Counted even when nothing was spawned, as with a child that is alive but silent, so the loop
    // stays bounded.
    ++attempts;
    ok = wait_for_health();
    // A child left running would keep the next pass from launching. It is also killed after the
    // last attempt, or when quitting cuts the wait short.
    if (!ok && spawned_daemon_alive()) kill_spawned_daemon();
  }
  return ok;
}

// Clears `launching` however the owner leaves, an exception included: a flag
// left set would make every later call wait out the waiters' limit and keep
// the watchdog from ever launching again.
class LaunchOwnership {
 public:
  LaunchOwnership() = default;
  ~LaunchOwnership() { launching.store(false); }
  LaunchOwnership(const LaunchOwnership&) = delete;
  LaunchOwnership& operator=(const LaunchOwnership&) = delete;
};

}  // namespace

bool ensure_daemon() {
  if (is_healthy()) return true;
  if (launching.exchange(true)) return wait_for_other_launch();
  LaunchOwnership owner;
  return launch_until_healthy();
}

bool spawned_daemon_alive() {
  std::lock_guard lock(g_spawned_daemon_lock);
  if (!g_spawned_daemon) return false;
  if (g_spawned_daemon->running()) return true;
  // Dropping the ended process keeps kill_spawned_daemon from later killing it and reporting
  // success.
  g_spawned_daemon.reset();
  return false;
}

bool kill_spawned_daemon() {
  std::optional<platform::Process> daemon;
  {
    std::lock_guard lock(g_spawned_daemon_lock);
    daemon = std::move(g_spawned_daemon);
    // A moved-from optional still holds a value; without the reset, spawned_daemon_alive would
    // query an emptied Process. Killing and waiting then happen outside the lock.
    g_spawned_daemon.reset();
  }
  if (!daemon) return false;
  append_log_line("killing daemon (pid " + std::to_string(daemon->pid()) + ")");
  daemon->kill();
  daemon->wait();
  return true;
}

}  // namespace korvel
