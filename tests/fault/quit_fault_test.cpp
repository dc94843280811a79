// Races between callers: quit during a launch, a crowd of ensure_daemon
// callers, and the quit entry chosen in a burst.
#include <latch>

#include "daemon_client/probe.h"
#include "fault/fault_env.h"
#include "shell/tray_actions.h"
#include "supervisor/launch.h"

namespace korvel::fault {
namespace {

using namespace std::chrono_literals;
using test::count;

constexpr const char* kStarted = test::kStartedLine;

// What the shell's window operations saw. The tray takes plain function
// pointers, so the record the stand-ins write to is a global.
struct ExitRecord {
  std::atomic<int> hides{0};
  std::atomic<int> requests{0};
  std::atomic<int> last_status{-1};
  std::atomic<int> daemons_alive_at_exit{-1};
};
ExitRecord* g_exit = nullptr;

// The window of a shell whose process lives on after its exit request.
const TrayWindow kWindow{
    [] {},
    [] { ++g_exit->hides; },
    [](int status) {
      g_exit->daemons_alive_at_exit = static_cast<int>(live_node_children().size());
      g_exit->last_status = status;
      ++g_exit->requests;
    },
};

// The tray's own quit handler, as the shells call it: the first choice hides
// the window and starts the quit sequence on a thread of its own.
void choose_quit() { handle_tray_menu_item("quit", kWindow); }

// Waits for the quit sequence started by `choose_quit` to request the exit.
bool exit_requested(const ExitRecord& exit) {
  return test::eventually([&] { return exit.requests.load() > 0; }, 60s);
}

class QuitFaultTest : public FaultTest {
 protected:
  // Starts ensure_daemon with no daemon running, chooses quit `delay` into it
  // and waits for both to finish. The exit record says what the shell's exit
  // request saw.
  void quit_during_launch(std::chrono::microseconds delay, ExitRecord& exit) {
    quitting = false;
    g_exit = &exit;
    std::filesystem::remove(dirs_.data_dir / "daemon.log");
    std::thread launcher([] { ensure_daemon(); });
    std::this_thread::sleep_for(delay);
    choose_quit();
    ASSERT_TRUE(exit_requested(exit)) << log();
    launcher.join();
  }
};

// Quit chosen at every stage of a launch (before the spawn, while Node.js
// boots, once the daemon listens): the exit is requested once, with status 0,
// and once both are done no daemon of ours runs, none is left as a zombie,
// and the launch flag is clear.
TEST_F(QuitFaultTest, QuitDuringALaunchLeavesNoDaemon) {
  dirs_.install_reference_daemon();
  for (auto delay : {0ms, 1ms, 5ms, 20ms, 60ms, 120ms, 200ms, 280ms, 350ms, 450ms, 700ms}) {
    SCOPED_TRACE("quit " + std::to_string(delay.count()) + " ms into the launch");
    ExitRecord exit;
    quit_during_launch(delay, exit);
    EXPECT_EQ(exit.requests, 1);
    EXPECT_EQ(exit.last_status, 0);
    EXPECT_TRUE(live_node_children().empty()) << log();
    EXPECT_EQ(zombie_children(), 0);
    EXPECT_FALSE(launching.load());
    EXPECT_EQ(probe_daemon_health(), DaemonHealth::NotRunning);
    test::kill_processes_in(dirs_.root);
  }
}

// The shell's process may end as soon as the exit is requested, so by then no
// daemon of ours may run: one spawned in the instant after quit was chosen
// would outlive the program. Swept over the first 3 ms of a launch, where the
// spawn happens.
TEST_F(QuitFaultTest, NoDaemonRunsWhenTheExitIsRequested) {
  dirs_.install_reference_daemon();
  int alive_at_exit = 0;
  for (int us = 0; us < 3000; us += 50) {
    SCOPED_TRACE("quit " + std::to_string(us) + " us into the launch");
    ExitRecord exit;
    quit_during_launch(std::chrono::microseconds(us), exit);
    EXPECT_EQ(exit.requests, 1);
    alive_at_exit += exit.daemons_alive_at_exit > 0;
    test::kill_processes_in(dirs_.root);
  }
  EXPECT_EQ(alive_at_exit, 0) << "times a daemon of ours still ran when the exit was requested";
}

// 50 callers at once with no daemon running: one Node.js process is ever
// started and every caller gets true.
TEST_F(QuitFaultTest, FiftyConcurrentCallersStartOneDaemon) {
  dirs_.install_reference_daemon();
  DaemonSampler sampler;
  constexpr int kCallers = 50;
  std::latch start(kCallers);
  std::atomic<int> healthy{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      start.arrive_and_wait();
      if (ensure_daemon()) ++healthy;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(healthy, kCallers);
  EXPECT_EQ(count(log(), kStarted), 1) << log();
  EXPECT_EQ(live_node_children().size(), 1u);
  EXPECT_EQ(sampler.most_alive(), 1) << sampler.overlaps();
  EXPECT_FALSE(launching.load());
}

// The quit entry chosen 20 times at once: exactly one quit sequence runs, the
// exit is requested once, and the daemon is gone.
TEST_F(QuitFaultTest, QuitChosenTwentyTimesInABurstRunsOnce) {
  dirs_.install_reference_daemon();
  ASSERT_TRUE(ensure_daemon());
  constexpr int kChoices = 20;
  std::latch start(kChoices);
  ExitRecord exit;
  g_exit = &exit;
  std::vector<std::thread> choosers;
  for (int i = 0; i < kChoices; ++i) {
    choosers.emplace_back([&] {
      start.arrive_and_wait();
      choose_quit();
    });
  }
  for (auto& t : choosers) t.join();
  ASSERT_TRUE(exit_requested(exit)) << log();
  EXPECT_EQ(exit.hides, 1);
  EXPECT_EQ(exit.requests, 1);
  EXPECT_EQ(exit.last_status, 0);
  EXPECT_EQ(exit.daemons_alive_at_exit, 0);
  EXPECT_EQ(probe_daemon_health(), DaemonHealth::NotRunning);
  EXPECT_EQ(count(log(), "korvel daemon stopping (shutdown requested)"), 1) << log();
  EXPECT_EQ(count(log(), "killing daemon from daemon.pid"), 0) << log();
}

}  // namespace
}  // namespace korvel::fault
