// The kill aimed by daemon.pid ends this user's daemon and nothing else: a
// stale number that now belongs to another program of the user's survives
// every round of silent probes, with one line saying why.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon_client/probe.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "supervisor/watchdog.h"
#include "support/listener.h"
#include "support/supervision_fixture.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::count;
namespace fs = std::filesystem;

// The timer keeps Node.js's event loop busy for good, so a process running this does not finish by
// itself: if it is gone, something killed it.
constexpr const char* kKeepRunning = "setInterval(() => {}, 1000)";

class DaemonKillTest : public test::SupervisionFixture {
 protected:
  // The read timeout is what a probe of a silent listener waits out, so it is kept short for the
  // many probes here. The overrides follow the base SetUp so that they have the last word.
  void SetUp() override {
    SupervisionFixture::SetUp();
    auto t = test::fast_timings();
    t.probe_read_timeout = 150ms;
    t.port_wait = 300ms;
    set_timings_for_testing(t);
  }

  platform::Process start(const fs::path& program, std::vector<fs::path> arguments) {
    platform::SpawnRequest request;
    request.program = program;
    request.arguments = std::move(arguments);
    auto started = platform::spawn_process(request);
    EXPECT_TRUE(started.process) << started.error;
    return std::move(*started.process);
  }

  // Three silent probes in a row, as the watchdog meets a hung daemon.
  void three_silent_probes(WatchdogState& state) {
    // The state is the caller's and carries over from probe to probe and from one round to the
    // next. A failed assertion leaves only this helper, not the calling test.
    for (int probe = 0; probe < 3; ++probe) {
      DaemonHealth health = probe_daemon_health();
      ASSERT_EQ(health, DaemonHealth::NotAnswering);
      watchdog_act(state, health);
    }
  }
};

TEST_F(DaemonKillTest, OnlyANodeRunningDaemonMjsIsKilledByItsPid) {
  // Holds the port and takes requests but never answers them, which is what makes the probes come
  // back NotAnswering.
  test::Listener silent(
      [](const std::string&) {
        return test::Answer{std::nullopt, false};
      },
      port_);
  const fs::path node = KORVEL_TEST_NODE;
  const fs::path script = dirs_.root / "stale" / "daemon.mjs";
  fs::create_directories(script.parent_path());
  test::write_text(script, std::string(kKeepRunning) + ";\n");
  // A runtime that an upgrade has since deleted: /proc/n/exe reads "… (deleted)".
  const fs::path old_node = dirs_.root / "old" / "node";
  fs::create_directories(old_node.parent_path());
  std::error_code linked;
  // A hard link gives the runtime a path of its own for /proc/n/exe to show, where a symbolic link
  // would be resolved to the original. Linking fails across file systems, hence the copy.
  fs::create_hard_link(node, old_node, linked);
  if (linked) fs::copy_file(node, old_node);

  const struct {
    const char* name;
    fs::path program;
    std::vector<fs::path> arguments;
    const char* refusal;  // nullptr: killed
  } cases[] = {
      {"node -e", node, {"-e", kKeepRunning}, "it is Node.js, but not running daemon.mjs"},
      {"node -e naming daemon.mjs.bak",
       node,
       {"-e", kKeepRunning, "--", "daemon.mjs.bak"},
       "it is Node.js, but not running daemon.mjs"},
      {"sleep", "/bin/sleep", {"30"}, "it is not Node.js (sleep)"},
      // Names daemon.mjs as the daemon's command line does, but is no Node.js.
      {"tail -f daemon.mjs", "/usr/bin/tail", {"-f", script}, "it is not Node.js (tail)"},
      {"node daemon.mjs", node, {script}, nullptr},
      {"deleted node daemon.mjs", old_node, {script}, nullptr},
  };
  for (const auto& c : cases) {
    // Log lines are counted per case, so each case starts without the log of the one before.
    std::filesystem::remove(dirs_.data_dir / "daemon.log");
    platform::Process process = start(c.program, c.arguments);
    // Deleted only once the process has been started from it: the process keeps the file's
    // contents, and only the path is gone.
    if (c.program == old_node) fs::remove(old_node);
    const std::string pid = std::to_string(process.pid());
    test::write_text(dirs_.data_dir / "daemon.pid", pid + "\n");

    WatchdogState state{platform::MonotonicClock::now(), 15};
    three_silent_probes(state);
    // A second round with the same state shows what repeats: for a process that is spared, six
    // probes give two lines announcing a kill but a single one saying why the pid was left alone.
    three_silent_probes(state);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(test::eventually([&] { return !process.running(); }, 5s)) << c.name;
      EXPECT_EQ(count(log(), "left pid"), 0) << c.name << "\n" << log();
    } else {
      EXPECT_TRUE(process.running()) << c.name;
      EXPECT_EQ(count(log(), test::kKillingFromPidFileLine + pid + ")"), 2) << c.name;
      EXPECT_EQ(count(log(), "left pid " + pid + " alone: " + c.refusal + "\n"), 1)
          << c.name << "\n"
          << log();
      // The watchdog spared it, so the test ends it; without this the wait below would hang on the
      // Node.js cases.
      process.kill();
    }
    process.wait();
  }
}

// Not even a daemon.mjs of another user's: only root can start one here.
TEST_F(DaemonKillTest, AnotherUsersDaemonIsLeftAlone) {
  if (::geteuid() != 0) KORVEL_SKIP_NEEDING_ROOT("needs root to run a process as another user");
  test::Listener silent(
      [](const std::string&) {
        return test::Answer{std::nullopt, false};
      },
      port_);
  // setpriv replaces itself with Node.js, so the pid stays that of the process started here. With
  // -e the last argument is only data: it puts daemon.mjs on the command line without such a file
  // having to exist.
  platform::Process process =
      start("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                 KORVEL_TEST_NODE, "-e", kKeepRunning, "/srv/daemon.mjs"});
  ASSERT_TRUE(test::eventually([&] {
    return test::read_text("/proc/" + std::to_string(process.pid()) + "/cmdline")
               .find(kKeepRunning) != std::string::npos;
  }));
  const std::string pid = std::to_string(process.pid());
  test::write_text(dirs_.data_dir / "daemon.pid", pid + "\n");
  WatchdogState state{platform::MonotonicClock::now(), 15};
  three_silent_probes(state);
  EXPECT_TRUE(process.running());
  EXPECT_EQ(count(log(), "left pid " + pid + " alone: it belongs to another user"), 1) << log();
  process.kill();
  process.wait();
}

}  // namespace
}  // namespace korvel
