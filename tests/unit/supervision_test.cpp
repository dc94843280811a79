#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <regex>
#include <thread>
#include <vector>

#include "common/utf8.h"
#include "daemon_client/probe.h"
#include "daemon_client/viewer_url.h"
#include "platform/process.h"
#include "shell/tray_actions.h"
#include "supervisor/app_paths.h"
#include "supervisor/launch.h"
#include "supervisor/log.h"
#include "supervisor/state_files.h"
#include "supervisor/stop.h"
#include "supervisor/watchdog.h"
#include "support/hmac_sha256.h"
#include "support/listener.h"
#include "support/supervision_fixture.h"
#include "support/test_env.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::count;
using test::Listener;

constexpr const char* kStarted = test::kStartedLine;
constexpr const char* kKilling = test::kKillingLine;

class SupervisionTest : public test::SupervisionFixture {
 protected:
  // Starts from the fast timings on each call, so changes from an earlier call do not add up. The
  // parameter is a plain function pointer, which a lambda converts to only if it captures nothing.
  void set(void (*change)(SupervisionTimings&)) {
    auto t = test::fast_timings();
    change(t);
    set_timings_for_testing(t);
  }
  int daemons_alive() const { return test::count_node_processes_in(dirs_.daemon_dir); }
};

TEST_F(SupervisionTest, ConcurrentCallersLaunchOneDaemon) {
  dirs_.install_reference_daemon();
  std::vector<std::thread> callers;
  // Eight threads add their results at the same time, so the sum has to be atomic.
  std::atomic<int> healthy{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] { healthy += ensure_daemon() ? 1 : 0; });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(healthy, 8);
  // All eight callers report success, yet only one of them may have launched; the others must have
  // shared its outcome.
  EXPECT_EQ(count(log(), kStarted), 1) << log();
  EXPECT_EQ(daemons_alive(), 1);
  EXPECT_TRUE(spawned_daemon_alive());
  EXPECT_FALSE(launching.load());
  // A healthy daemon costs one probe and writes nothing.
  std::string before = log();
  EXPECT_TRUE(ensure_daemon());
  EXPECT_EQ(log(), before);
}

TEST_F(SupervisionTest, ForeignProgramOnThePortIsLeftAlone) {
  dirs_.install_reference_daemon();
  Listener foreign([](const std::string&) { return Listener::http(404, "nope"); }, port_);
  EXPECT_FALSE(ensure_daemon());
  // The second call shows that the refusal repeats. Two lines for two calls also mean that a
  // foreign program ends the call at once, where a missing daemon is tried four times.
  EXPECT_FALSE(ensure_daemon());
  std::string line = "port " + std::to_string(port_) +
                     " is held by a program that isn't this user's Korvel daemon — not starting";
  EXPECT_EQ(count(log(), line), 2) << log();
  EXPECT_EQ(count(log(), kStarted), 0);
  // It was asked for its proof, and nothing else.
  ASSERT_FALSE(foreign.requests().empty());
  for (const auto& request : foreign.requests()) {
    EXPECT_EQ(request.rfind("GET /healthz?nonce=", 0), 0u) << request;
  }
}

TEST_F(SupervisionTest, FailedLaunchesGiveUpAfterFourAttempts) {
  // Four lines stand for four attempts. A daemon that exits by itself leaves nothing to kill,
  // while one that stays up without a proof is killed after each attempt. That last case spends
  // its whole health wait every time, so it gets 400 ms, about 1.6 s in all, instead of 10 s.
  static const struct {
    const char* name;
    const char* fixture;  // nullptr: no daemon directory
    const char* line;
    int lines;
    int kills;
    std::chrono::milliseconds health_wait;  // long enough for node to start on a busy machine
  } cases[] = {
      {"missing daemon", nullptr,
       "bundled daemon (node.exe + daemon.mjs) is missing — reinstall Korvel", 4, 0, 10s},
      {"exits at once", "exits_at_once.mjs", kStarted, 4, 0, 10s},
      {"never proves itself", "never_proves.mjs", kStarted, 4, 4, 400ms},
  };
  for (const auto& c : cases) {
    auto t = test::fast_timings();
    t.health_wait = c.health_wait;
    set_timings_for_testing(t);
    // Each case counts from an empty log; lines of the case before would spoil the totals.
    std::filesystem::remove(dirs_.data_dir / "daemon.log");
    dirs_.use(c.fixture != nullptr);
    if (c.fixture) dirs_.install_daemon(test::fixture(c.fixture));
    EXPECT_FALSE(ensure_daemon()) << c.name;
    EXPECT_EQ(count(log(), c.line), c.lines) << c.name << "\n" << log();
    EXPECT_EQ(count(log(), kKilling), c.kills) << c.name << "\n" << log();
    EXPECT_EQ(daemons_alive(), 0) << c.name;
    EXPECT_FALSE(launching.load());
  }
}

// Node.js reads the names of files as UTF-8: a daemon directory or a data
// directory whose name is not cannot be handed to it. Nothing is started,
// and the log says so once, whatever the number of attempts.
TEST_F(SupervisionTest, PathsNodeCannotTakeStartNothing) {
  const fs::path odd_daemon_dir = dirs_.root / "caf\xE9";
  const fs::path odd_data_dir = dirs_.root / "data\xFF" / "Loomstead";
  const struct {
    const char* name;
    fs::path daemon_dir;
    fs::path data_dir;
    fs::path named;
  } cases[] = {
      {"daemon directory", odd_daemon_dir, dirs_.data_dir, odd_daemon_dir / "daemon.mjs"},
      {"data directory", dirs_.daemon_dir, odd_data_dir, odd_data_dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.daemon_dir);
    fs::create_symlink(KORVEL_TEST_NODE, c.daemon_dir / "node");
    fs::copy_file(KORVEL_TEST_DAEMON_SCRIPT, c.daemon_dir / "daemon.mjs");
    set_app_paths_for_testing({c.data_dir, c.daemon_dir});
    EXPECT_FALSE(ensure_daemon());
    EXPECT_FALSE(ensure_daemon());
    const std::string log = test::read_text(c.data_dir / "daemon.log");
    EXPECT_EQ(count(log, "not starting the daemon: Node.js cannot open " +
                             path_to_text(c.named) + ", whose name is not UTF-8"),
              1)
        << log;
    EXPECT_EQ(count(log, kStarted), 0) << log;
    EXPECT_EQ(test::count_node_processes_in(c.daemon_dir), 0);
    fs::remove(c.daemon_dir / "node");
    fs::remove(c.daemon_dir / "daemon.mjs");
  }
}

// A folder on the data directory's way opened to others after the start:
// the daemon, which would make its token there, is not started, and the log
// says why once.
TEST_F(SupervisionTest, DataDirectoryOthersCouldSwapSinceTheStartGetsNoDaemon) {
  dirs_.install_reference_daemon();
  const fs::path shared = dirs_.data_dir.parent_path();
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  EXPECT_FALSE(ensure_daemon());
  EXPECT_FALSE(ensure_daemon());
  EXPECT_EQ(count(log(), "not starting the daemon: data directory " + dirs_.data_dir.string() +
                             ": " + shared.string() + " can be changed by other users"),
            1)
      << log();
  EXPECT_EQ(count(log(), kStarted), 0) << log();
  EXPECT_EQ(daemons_alive(), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0700), 0);
  EXPECT_TRUE(ensure_daemon());
}

TEST_F(SupervisionTest, QuitWhileTheDaemonBootsKillsIt) {
  dirs_.install_daemon(test::fixture("never_proves.mjs"));
  bool result = true;
  std::thread caller([&] { result = ensure_daemon(); });
  // Quitting has to fall after the spawn and before the launch gives up, so the test first waits
  // for the process to exist.
  ASSERT_TRUE(test::eventually([&] { return daemons_alive() == 1; }));
  quitting = true;
  caller.join();
  EXPECT_FALSE(result);
  // One kill and no process left: once quitting is set, the launch does not go on to another
  // attempt.
  EXPECT_EQ(count(log(), kKilling), 1) << log();
  EXPECT_EQ(daemons_alive(), 0);
}

// The tray's Quit ends the watchdog at once, not after its sleep of a period.
TEST_F(SupervisionTest, QuitEndsTheWatchdogsSleep) {
  set([](SupervisionTimings& t) { t.probe_period = 60s; });
  dirs_.use(/*with_daemon_dir=*/false);
  std::atomic<bool> ended{false};
  std::thread watchdog([&] {
    run_watchdog();
    ended = true;
  });
  // Its first ensure_daemon has failed; now it sleeps.
  ASSERT_TRUE(test::eventually([&] { return !log().empty(); })) << log();
  std::this_thread::sleep_for(200ms);
  static std::atomic<int> exit_status{-1};
  static constexpr TrayWindow kWindow{[] {}, [] {}, [](int status) { exit_status = status; }};
  handle_tray_menu_item("quit", kWindow);
  EXPECT_TRUE(test::eventually([&] { return ended.load(); }, 5s));
  watchdog.join();
  EXPECT_TRUE(test::eventually([] { return exit_status.load() == 0; }, 20s));
}

TEST_F(SupervisionTest, LaunchGivesTheDaemonItsEnvironmentAndRotatesTheLog) {
  dirs_.install_reference_daemon();
  // A daemon without LOOMSTEAD_HOME would fall back to its own default data
  // directory; keep that default away from the test's data directory.
  ::setenv("XDG_DATA_HOME", (dirs_.root / "elsewhere").c_str(), 1);
  set([](SupervisionTimings& t) { t.launch_attempts = 1; });
  // The limit is 5 MiB, 5 * 1024 * 1024 = 5,242,880 bytes. A log of exactly that size stays, and
  // one byte more moves it to daemon.log.1.
  for (std::uint64_t size : {5'242'880u, 5'242'881u}) {
    std::filesystem::remove(dirs_.data_dir / "daemon.log.1");
    test::write_text(dirs_.data_dir / "daemon.log", std::string(size, 'x'));
    ASSERT_TRUE(ensure_daemon());
    bool rotated = size > 5'242'880u;
    EXPECT_EQ(std::filesystem::exists(dirs_.data_dir / "daemon.log.1"), rotated) << size;
    // The daemon writes into daemon.log: its own line follows ours.
    ASSERT_TRUE(test::eventually([&] { return log().find("korvel daemon listening") != std::string::npos; }));
    // Without rotation the new lines follow the old bytes and the log outgrows its starting size.
    // After rotation it holds just a few lines.
    EXPECT_EQ(log().size() > size, !rotated);
    // The next round needs a real launch: a daemon still healthy would be found by the probe, and
    // the log size would not be looked at.
    kill_spawned_daemon();
  }
  // The daemon found its data directory through LOOMSTEAD_HOME: its token is
  // there and nowhere else.
  std::vector<std::filesystem::path> tokens;
  // The search starts at the root so that it covers "elsewhere" too, where a daemon without the
  // variable would have put its token.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dirs_.root)) {
    if (entry.path().filename() == "viewer-token") tokens.push_back(entry.path());
  }
  EXPECT_EQ(tokens, std::vector<std::filesystem::path>{dirs_.data_dir / "viewer-token"});
}

TEST_F(SupervisionTest, WatchdogBacksOffWhenTheDaemonCannotStart) {
  dirs_.use(/*with_daemon_dir=*/false);
  std::thread watchdog(run_watchdog);
  const std::regex retry("retrying in ([0-9]+)s");
  auto announced = [&] {
    std::vector<int> delays;
    // The regex iterators point into this string, so it must be a named copy that outlives the
    // loop.
    std::string text = log();
    for (std::sregex_iterator it(text.begin(), text.end(), retry), end; it != end; ++it) {
      delays.push_back(std::stoi((*it)[1]));
    }
    return delays;
  };
  // The first six delays add up to 765 s as announced. The test allows 30 s, so it relies on fast
  // timings that shrink the unit of the back-off but not the numbers in the log.
  ASSERT_TRUE(test::eventually([&] { return announced().size() >= 7; }, 30s)) << log();
  quitting = true;
  watchdog.join();
  auto delays = announced();
  // The watchdog may announce further delays before it sees quitting, so only the first seven are
  // compared.
  delays.resize(7);
  // The delay doubles from 15 to 240; the next step would be 480 and is capped at 300, where it
  // stays.
  EXPECT_EQ(delays, (std::vector<int>{15, 30, 60, 120, 240, 300, 300}));
}

// Between failed launches the watchdog waits out its back-off: a daemon found
// missing before the next launch time is left alone, however often a probe
// sees it, and the first probe after that time launches.
TEST_F(SupervisionTest, WatchdogWaitsOutTheBackOffBetweenLaunches) {
  using Clock = platform::MonotonicClock;
  set([](SupervisionTimings& t) {
    // With a unit of one real second, the 15 s below can be compared with the clock.
    t.backoff_unit = 1s;
    t.launch_attempts = 1;
  });
  dirs_.use(/*with_daemon_dir=*/false);
  // The launch time is already due and the back-off is at its starting value, so the first verdict
  // launches at once.
  WatchdogState state{Clock::now(), 15};
  const auto before = Clock::now();
  watchdog_act(state, DaemonHealth::NotRunning);
  const auto after = Clock::now();
  ASSERT_EQ(count(log(), "retrying in 15s"), 1) << log();
  // The clock is read on both sides of the call, and the launch time must lie 15 s after some
  // moment in between. The state then holds 30, the delay for the next failure.
  EXPECT_GE(state.next_launch_at, before + 15s);
  EXPECT_LE(state.next_launch_at, after + 15s);
  EXPECT_EQ(state.backoff_seconds, 30u);

  // A daemon could be started now, but the back-off has 15 s to run.
  dirs_.install_reference_daemon();
  dirs_.use();
  const std::string logged = log();
  for (int probe = 0; probe < 3; ++probe) watchdog_act(state, DaemonHealth::NotRunning);
  EXPECT_EQ(log(), logged);
  EXPECT_EQ(daemons_alive(), 0);

  // Moving the launch time to now stands in for 15 s of waiting.
  state.next_launch_at = Clock::now();
  watchdog_act(state, DaemonHealth::NotRunning);
  EXPECT_EQ(count(log(), kStarted), 1) << log();
  // A successful launch takes the back-off from 30 to its starting value of 15.
  EXPECT_EQ(state.backoff_seconds, 15u);
  EXPECT_EQ(probe_daemon_health(), DaemonHealth::Healthy);
}

// A daemon that proved itself healthy in between: the next failure waits
// the first back-off again, however long the waits had grown before.
TEST_F(SupervisionTest, WatchdogBackOffStartsAgainOnceTheDaemonIsHealthy) {
  using Clock = platform::MonotonicClock;
  set([](SupervisionTimings& t) { t.launch_attempts = 1; });
  dirs_.use(/*with_daemon_dir=*/false);
  const std::regex retry("retrying in ([0-9]+)s");
  auto last_announced = [&] {
    int delay = 0;
    std::string text = log();
    for (std::sregex_iterator it(text.begin(), text.end(), retry), end; it != end; ++it) {
      delay = std::stoi((*it)[1]);
    }
    return delay;
  };
  WatchdogState state{Clock::now(), timings().backoff_first};
  for (int failure = 0; failure < 8 && last_announced() != 300; ++failure) {
    state.next_launch_at = Clock::now();
    watchdog_act(state, DaemonHealth::NotRunning);
  }
  ASSERT_EQ(last_announced(), 300) << log();

  watchdog_act(state, DaemonHealth::Healthy);
  state.next_launch_at = Clock::now();
  watchdog_act(state, DaemonHealth::NotRunning);
  EXPECT_EQ(last_announced(), 15) << log();
}

TEST_F(SupervisionTest, WatchdogReplacesAKilledAndAFrozenDaemon) {
  dirs_.install_reference_daemon();
  std::thread watchdog(run_watchdog);
  ASSERT_TRUE(test::eventually([&] { return count(log(), kStarted) == 1 && daemons_alive() == 1; }));
  ASSERT_TRUE(test::eventually([] { return probe_daemon_health() == DaemonHealth::Healthy; }));

  auto pid = read_daemon_pid();
  ASSERT_TRUE(pid);
  ::kill(static_cast<pid_t>(*pid), SIGKILL);
  ASSERT_TRUE(test::eventually([&] { return count(log(), kStarted) == 2; })) << log();
  // A changed pid alone is not enough, because a missing pid file also differs from the old value.
  // The probe confirms that the new daemon is up.
  ASSERT_TRUE(test::eventually([&] { return read_daemon_pid() != pid && probe_daemon_health() == DaemonHealth::Healthy; }));

  // Freeze it only once the watchdog's own launch has seen it healthy.
  ASSERT_TRUE(test::eventually([] { return !launching.load(); }));
  pid = read_daemon_pid();
  ::kill(static_cast<pid_t>(*pid), SIGSTOP);
  // A stopped process keeps its listening socket, so the kernel still accepts connections but no
  // reply comes. Silence must be seen three times before the watchdog kills, hence the longer
  // limit.
  ASSERT_TRUE(test::eventually([&] { return count(log(), kStarted) == 3; }, 40s)) << log();
  EXPECT_EQ(count(log(), "daemon is not answering /healthz — killing it"), 1) << log();
  // One kill for three launches: the first daemon was already dead when the watchdog noticed, and
  // only the frozen one had to be ended.
  EXPECT_EQ(count(log(), kKilling), 1) << log();
  quitting = true;
  watchdog.join();
  // Ending the watchdog loop does not require the daemon to stop, so one may remain. Two would
  // mean that the frozen one survived its replacement.
  EXPECT_LE(daemons_alive(), 1);
}

TEST_F(SupervisionTest, WatchdogCountsNotAnsweringAcrossForeignAnswers) {
  // No loop runs here. The verdicts are handed in directly, which makes their order exact.
  WatchdogState state{platform::MonotonicClock::now(), 15};
  const std::string kill_line = "daemon is not answering /healthz — killing it";
  const std::string foreign_line =
      "the daemon port is held by a program that can't prove it's Korvel's daemon";
  watchdog_act(state, DaemonHealth::NotAnswering);
  // A foreign answer neither adds to the count of silent probes nor clears it. The count goes 1,
  // 1, 2 without a kill, then the third silence kills and sets it back to 0.
  watchdog_act(state, DaemonHealth::NotOurs);
  watchdog_act(state, DaemonHealth::NotAnswering);
  EXPECT_EQ(count(log(), kill_line), 0);
  watchdog_act(state, DaemonHealth::NotAnswering);
  EXPECT_EQ(count(log(), kill_line), 1);
  EXPECT_EQ(state.not_answering_count, 0u);

  // While a launch is under way, silence is not counted.
  launching = true;
  for (int i = 0; i < 5; ++i) watchdog_act(state, DaemonHealth::NotAnswering);
  launching = false;
  EXPECT_EQ(state.not_answering_count, 0u);

  // NotOurs has now been seen twice but is logged once, so a lasting condition does not fill the
  // log. After a Healthy verdict it is news again, which brings the count to 2.
  watchdog_act(state, DaemonHealth::NotOurs);
  EXPECT_EQ(count(log(), foreign_line), 1);
  watchdog_act(state, DaemonHealth::Healthy);
  watchdog_act(state, DaemonHealth::NotOurs);
  EXPECT_EQ(count(log(), foreign_line), 2);
}

// What the shell hears: each change between a foreign program and a proven
// daemon once, nothing for probes that change nothing.
std::vector<PortStanding> g_heard;
void hear(PortStanding standing) { g_heard.push_back(standing); }

TEST_F(SupervisionTest, WatchdogTellsTheShellWhoHoldsThePort) {
  WatchdogState state{platform::MonotonicClock::now(), 15};
  g_heard.clear();
  set_port_standing_listener(hear);
  for (DaemonHealth health : {DaemonHealth::Healthy, DaemonHealth::NotOurs, DaemonHealth::NotOurs,
                              DaemonHealth::NotAnswering, DaemonHealth::NotOurs,
                              DaemonHealth::Healthy, DaemonHealth::Healthy, DaemonHealth::NotOurs}) {
    watchdog_act(state, health);
  }
  set_port_standing_listener(nullptr);
  EXPECT_EQ(g_heard, (std::vector<PortStanding>{PortStanding::kNotOurs, PortStanding::kProven,
                                                PortStanding::kNotOurs}));
}

class QuitTest : public SupervisionTest {
 protected:
  int run_quit() {
    // Starting at -1 tells a callback that was not called from one that reported 0. The result is
    // read right after the sequence returns, so the callback must have run by then.
    int code = -1;
    run_quit_sequence([&](int c) { code = c; });
    return code;
  }
  std::string token() { return *read_viewer_token(); }
};

TEST_F(QuitTest, DaemonThatHonoursShutdown) {
  dirs_.install_reference_daemon();
  ASSERT_TRUE(ensure_daemon());
  EXPECT_EQ(run_quit(), 0);
  EXPECT_EQ(probe_daemon_health(), DaemonHealth::NotRunning);
  // The daemon's own line: it was asked, and it stopped for that reason.
  EXPECT_EQ(count(log(), "korvel daemon stopping (shutdown requested)"), 1) << log();
  // The line for the launched child appears even though the daemon stopped when asked. The
  // separate kill through daemon.pid must not be needed.
  EXPECT_EQ(count(log(), kKilling), 1) << log();
  EXPECT_EQ(count(log(), "killing daemon from daemon.pid"), 0) << log();
  EXPECT_EQ(daemons_alive(), 0);
}

// A daemon of a fixture's, started as a stale one is (not by this Korvel),
// named as the daemon is so that a kill by pid recognises it.
int start_daemon_fixture(const test::TestDirs& dirs, const char* fixture) {
  test::write_text(dirs.data_dir / "viewer-token", std::string(64, 'a'));
  const auto script = dirs.root / "stale" / "daemon.mjs";
  std::filesystem::create_directories(script.parent_path());
  std::filesystem::copy_file(test::fixture(fixture), script);
  int pid = test::start_node(dirs, script);
  EXPECT_TRUE(test::eventually([] { return probe_daemon_health() == DaemonHealth::Healthy; }));
  EXPECT_TRUE(
      test::eventually([&] { return read_daemon_pid() == static_cast<std::uint32_t>(pid); }));
  return pid;
}

TEST_F(QuitTest, DaemonThatIgnoresShutdownIsKilledByItsPidAfterTheWait) {
  const int pid = start_daemon_fixture(dirs_, "ignores_shutdown.mjs");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run_quit(), 0);
  // Not before the port had its full time to close.
  EXPECT_GE(std::chrono::steady_clock::now() - started, timings().port_wait);
  EXPECT_EQ(count(log(), "killing daemon from daemon.pid (pid " + std::to_string(pid) + ")"), 1)
      << log();
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
}

// Shutting down takes a daemon a while: it is waited for, and ends by
// itself, never killed.
TEST_F(QuitTest, DaemonThatTakesASecondToShutDownEndsByItself) {
  const int pid = start_daemon_fixture(dirs_, "slow_shutdown.mjs");
  EXPECT_EQ(run_quit(), 0);
  EXPECT_EQ(count(log(), "killing"), 0) << log();
  EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }));
  EXPECT_EQ(test::read_text(dirs_.data_dir / "exited-by-itself"), "exit 0\n");
}

TEST_F(QuitTest, ForeignProgramGetsNothingAndNothingIsKilled) {
  test::write_text(dirs_.data_dir / "viewer-token", std::string(64, 'a'));
  Listener foreign([](const std::string&) { return Listener::http(200, "<html></html>"); }, port_);
  // Makes sure the listener sits on the port that the supervisor will probe; otherwise the quiet
  // outcome below would prove nothing.
  ASSERT_EQ(foreign.port(), port_);
  EXPECT_EQ(run_quit(), 0);
  EXPECT_FALSE(foreign.requests().empty()) << "the foreign program was never asked";
  for (const auto& request : foreign.requests()) {
    EXPECT_EQ(request.rfind("GET /healthz?nonce=", 0), 0u) << request;
  }
  // The bare word matches both kill lines, the one for a launched child and the one for
  // daemon.pid.
  EXPECT_EQ(count(log(), "killing"), 0) << log();
}

TEST_F(QuitTest, NoDaemonAtAll) {
  EXPECT_EQ(run_quit(), 0);
  // With nothing to stop, the sequence must finish without logging a line.
  EXPECT_EQ(log(), "");
}

TEST_F(QuitTest, PidFileNamingAnotherProgramKillsNothing) {
  const std::string key(64, 'a');
  test::write_text(dirs_.data_dir / "viewer-token", key);
  // Proves itself and ignores shutdown, while daemon.pid names a shell.
  Listener impostor([&](const std::string& request) {
    auto at = request.find("nonce=");
    // Requests without a nonce, the shutdown among them, get a 200 and no further effect. The port
    // stays held, which drives the sequence on to daemon.pid.
    if (at == std::string::npos) return Listener::http(200, "{}");
    return Listener::http(200, "{\"proof\":\"" +
                                   test::hmac_sha256_hex(key, request.substr(at + 6, 32)) + "\"}");
  }, port_);
  platform::SpawnRequest sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.arguments = {"30"};
  auto other = platform::spawn_process(sleeper);
  ASSERT_TRUE(other.process);
  test::write_text(dirs_.data_dir / "daemon.pid", std::to_string(other.process->pid()));
  EXPECT_EQ(run_quit(), 0);
  // The line shows that the pid was looked up and tried, and the check after it that the process
  // was spared: a pid is not enough if the program behind it is not the daemon.
  EXPECT_EQ(count(log(), "killing daemon from daemon.pid"), 1) << log();
  EXPECT_TRUE(other.process->running());
  other.process->kill();
  other.process->wait();
}

// The end of the system's session: one shutdown request, with the bearer,
// only to a daemon that proves itself, and never longer than the bound
// whatever the port does.
TEST_F(SupervisionTest, SessionEndShutdownRequestIsBoundedAndOnlyForOurDaemon) {
  const std::string key(64, 'b');
  test::write_text(dirs_.data_dir / "viewer-token", key);
  auto proof = [&](const std::string& request) {
    auto at = request.find("nonce=");
    return Listener::http(200, "{\"proof\":\"" +
                                   test::hmac_sha256_hex(key, request.substr(at + 6, 32)) + "\"}");
  };
  const test::Answer silent{std::nullopt};
  struct Case {
    const char* name;
    std::function<test::Answer(const std::string&)> answer;
    bool sent;
  } cases[] = {
      {"our daemon", [&](const std::string& r) {
         return r.rfind("GET /healthz", 0) == 0 ? proof(r) : Listener::http(200, "{}");
       }, true},
      {"our daemon, silent to the request", [&](const std::string& r) {
         return r.rfind("GET /healthz", 0) == 0 ? proof(r) : silent;
       }, true},
      {"a silent listener", [&](const std::string&) { return silent; }, false},
      {"a program without the proof", [](const std::string&) {
         return Listener::http(200, "{\"proof\":\"nope\"}");
       }, false},
  };
  for (const auto& c : cases) {
    Listener port([&](const std::string& r) { return c.answer(r); }, port_);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(request_daemon_shutdown(1s), c.sent) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << c.name;
    std::vector<std::string> posts;
    for (const auto& r : port.requests()) {
      if (r.rfind("POST /api/shutdown ", 0) == 0) posts.push_back(r);
    }
    ASSERT_EQ(posts.size(), c.sent ? 1u : 0u) << c.name;
    if (c.sent) {
      EXPECT_NE(posts[0].find("Authorization: Bearer " + key + "\r\n"), std::string::npos);
    }
  }
  EXPECT_EQ(log(), "");
}

class ViewerUrlTest : public SupervisionTest {
 protected:
  // The listener exists only during this call, so its requests are copied out before it goes. Each
  // call replaces requests_, and a case sees its own traffic alone.
  std::string url_from(const test::Answer& answer) {
    Listener daemon([&](const std::string&) { return answer; }, port_);
    std::string url = viewer_url();
    requests_ = daemon.requests();
    return url;
  }
  std::vector<std::string> requests_;
};

TEST_F(ViewerUrlTest, AddressWithAndWithoutCode) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port_) + "/";
  // No token file exists yet, so even a listener ready to hand out a code is not asked for one.
  EXPECT_EQ(url_from(Listener::http(200, "{\"code\":\"abc\"}")), base);
  EXPECT_TRUE(requests_.empty()) << "no token, no request";

  test::write_text(dirs_.data_dir / "viewer-token", std::string(40, 't') + "\n");
  static const struct {
    test::Answer answer;
    std::string suffix;
  } cases[] = {
      {Listener::http(200, "{\"code\":\"a-b_c\"}"), "#code=a-b_c"},
      {Listener::http(200, "{\"code\":\"\"}"), "#code="},
      {Listener::http(200, "{\"code\":\"\\u00e9\"}"), "#code=\xC3\xA9"},
      {Listener::http(401, "{\"code\":\"abc\"}"), ""},
      {Listener::http(200, "{\"code\":42}"), ""},
      {Listener::http(200, "code=abc"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_from(c.answer), base + c.suffix);
    // One request per address, also after a refusal: a failed login code is not asked for again.
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_NE(requests_[0].find("POST /api/login-code HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(requests_[0].find("Authorization: Bearer " + std::string(40, 't') + "\r\n"),
              std::string::npos);
  }
}

class BrowserTest : public SupervisionTest {
 protected:
  void SetUp() override {
    SupervisionTest::SetUp();
    auto bin = dirs_.root / "bin";
    std::filesystem::create_directories(bin);
    record_ = dirs_.root / "xdg-open.calls";
    test::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '" +
                                           record_.string() + "'\n");
    // The PATH search passes over files that are not executable, so without this bit the system's
    // own xdg-open could run.
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  }
  // Whether every program started for the browser has ended and been reaped
  // (the daemon aside), so that it has written all it ever will.
  bool openers_ended() {
    const std::string daemon_dir = dirs_.daemon_dir.string();
    return test::eventually([&] { return test::count_children(daemon_dir) == 0; });
  }
  std::filesystem::path record_;
};

TEST_F(BrowserTest, OpensARedirectPageInsteadOfPuttingTheCodeOnACommandLine) {
  dirs_.install_reference_daemon();
  open_viewer_in_browser();
  ASSERT_TRUE(openers_ended());
  auto page = dirs_.data_dir / "open-viewer.html";
  const std::string calls = test::read_text(record_);
  // One argument, the address of a local page. Comparing the whole text also rules out a second
  // call.
  EXPECT_EQ(calls, "1\nfile://" + page.string() + "\n");
  struct stat info{};
  ASSERT_EQ(::stat(page.c_str(), &info), 0);
  // The page contains the login code, so only its owner may read it. The mask drops the file type
  // bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0600);
  std::smatch code;
  std::string html = test::read_text(page);
  ASSERT_TRUE(std::regex_search(
      html, code, std::regex("location.replace\\(\"http://127.0.0.1:" + std::to_string(port_) +
                             "/#code=([0-9a-zA-Z_-]+)\"\\)")))
      << html;
  // Command lines are visible to other processes, so the code found in the page must not occur in
  // the recorded arguments.
  EXPECT_EQ(calls.find(code[1].str()), std::string::npos);
}

TEST_F(BrowserTest, NothingOpensWhenTheDaemonCannotBeEnsured) {
  // With a token a login code would be asked for, so its absence shows too.
  test::write_text(dirs_.data_dir / "viewer-token", std::string(64, 'a'));
  Listener foreign([](const std::string&) { return Listener::http(404, ""); }, port_);
  ASSERT_EQ(foreign.port(), port_);
  // The browser is started before the call returns, if at all, and has
  // written its record once it has ended.
  open_viewer_in_browser();
  ASSERT_TRUE(openers_ended());
  EXPECT_NE(log().find("is held by a program that isn't this user's Korvel daemon"),
            std::string::npos)
      << log();
  ASSERT_FALSE(foreign.requests().empty());
  for (const auto& request : foreign.requests()) {
    // A request for a login code is a POST and would fail this check, so the foreign program has
    // seen probes only.
    EXPECT_EQ(request.rfind("GET /healthz?nonce=", 0), 0u) << request;
  }
  EXPECT_FALSE(std::filesystem::exists(dirs_.data_dir / "open-viewer.html"));
  EXPECT_FALSE(std::filesystem::exists(record_));
}

}  // namespace
}  // namespace korvel
