// Faults injected while the watchdog runs: daemons killed and frozen, a
// foreign program on the port, the state files overwritten with garbage.
#include <signal.h>

#include <random>

#include "daemon_client/probe.h"
#include "fault/fault_env.h"
#include "platform/process.h"
#include "supervisor/launch.h"
#include "supervisor/state_files.h"
#include "support/listener.h"

namespace korvel::fault {
namespace {

using namespace std::chrono_literals;
using test::count;
using test::Listener;

constexpr const char* kStarted = test::kStartedLine;
constexpr const char* kKilling = test::kKillingLine;
constexpr const char* kKillingFromPidFile = test::kKillingFromPidFileLine;
constexpr const char* kNotAnswering = "daemon is not answering /healthz — killing it";
constexpr const char* kForeign =
    "the daemon port is held by a program that can't prove it's Korvel's daemon";

using WatchdogFaultTest = FaultTest;

// 20 SIGKILLs: each daemon is replaced by exactly one new one, two never run at
// once, and no zombie, descriptor or thread is left behind.
TEST_F(WatchdogFaultTest, TwentyKillsAreEachRecoveredWithoutLeaks) {
  dirs_.install_reference_daemon();
  start_watchdog();
  int pid = wait_for_new_daemon();
  ASSERT_NE(pid, 0) << log();
  ASSERT_TRUE(settled());
  // Counted while the sampler is not running: on a busy machine its pass over
  // /proc can keep a descriptor open through every look.
  const Resources before = quiet_resources();
  DaemonSampler sampler;

  for (int cycle = 1; cycle <= 20; ++cycle) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int next = wait_for_new_daemon(pid);
    ASSERT_NE(next, 0) << "cycle " << cycle << " not recovered\n" << log();
    EXPECT_FALSE(process_exists(pid)) << "cycle " << cycle << ": the killed daemon was not reaped";
    EXPECT_EQ(zombie_children(), 0) << "cycle " << cycle;
    pid = next;
  }
  ASSERT_TRUE(settled());
  sampler.stop();
  const Resources after = quiet_resources();

  EXPECT_EQ(count(log(), kStarted), 21) << log();
  EXPECT_EQ(count(log(), kKilling), 0) << log();
  EXPECT_EQ(sampler.most_alive(), 1) << sampler.overlaps();
  EXPECT_LE(after.descriptors, before.descriptors);
  EXPECT_LE(after.threads, before.threads);
}

class FrozenDaemonTest : public FaultTest, public ::testing::WithParamInterface<bool> {};

// A frozen daemon is killed at the third silent probe and replaced, whether
// this process started it or it was left from an earlier run (daemon.pid).
TEST_P(FrozenDaemonTest, IsKilledAndReplaced) {
  const bool ours = GetParam();
  dirs_.install_reference_daemon();
  int pid = 0;
  if (!ours) {
    pid = test::start_node(dirs_, KORVEL_TEST_DAEMON_SCRIPT);
    ASSERT_TRUE(test::eventually([] { return probe_daemon_health() == DaemonHealth::Healthy; }));
    ASSERT_TRUE(
        test::eventually([&] { return read_daemon_pid() == static_cast<std::uint32_t>(pid); }));
  }
  DaemonSampler sampler;
  start_watchdog();
  if (ours) pid = wait_for_new_daemon();
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(settled());

  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  int next = wait_for_new_daemon(pid);
  ASSERT_NE(next, 0) << log();
  EXPECT_TRUE(test::eventually([&] { return !process_exists(pid); }, 5s));
  EXPECT_EQ(count(log(), kNotAnswering), 1) << log();
  const std::string kill_line =
      std::string(ours ? kKilling : kKillingFromPidFile) + std::to_string(pid) + ")";
  EXPECT_EQ(count(log(), kill_line), 1) << log();
  EXPECT_EQ(count(log(), kStarted), ours ? 2 : 1) << log();
  EXPECT_EQ(sampler.most_alive(), 1) << sampler.overlaps();
}

INSTANTIATE_TEST_SUITE_P(Fault, FrozenDaemonTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? "StartedByUs" : "LeftFromAnEarlierRun";
});

struct Foreigner {
  const char* name;
  test::Answer answer;
};

void PrintTo(const Foreigner& foreigner, std::ostream* out) { *out << foreigner.name; }

class ForeignServerTest : public FaultTest, public ::testing::WithParamInterface<Foreigner> {};

// A foreign server that takes the port between two probes is reported once,
// gets nothing but probes, is never killed, and the daemon comes back once
// it leaves.
TEST_P(ForeignServerTest, IsReportedOnceAndOutwaited) {
  dirs_.install_reference_daemon();
  start_watchdog();
  int pid = wait_for_new_daemon();
  ASSERT_NE(pid, 0) << log();
  ASSERT_TRUE(test::eventually([] { return !launching.load(); }));

  // The port changes hands through config.json, which every probe reads
  // afresh: the foreign server holds the new port before any probe can look
  // there, so no race against the watchdog's next probe decides the outcome.
  const test::Answer answer = GetParam().answer;
  Listener foreign([answer](const std::string&) { return answer; });
  ASSERT_NE(foreign.port(), 0);
  dirs_.write_port(foreign.port());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(test::eventually([&] { return foreign.requests().size() >= 5; }, 60s)) << log();
  EXPECT_EQ(count(log(), kForeign), 1) << log();
  EXPECT_EQ(count(log(), kStarted), 1) << log();
  EXPECT_EQ(count(log(), "killing"), 0) << log();
  for (const auto& request : foreign.requests()) {
    EXPECT_EQ(request.rfind("GET /healthz?nonce=", 0), 0u) << request;
  }

  foreign.stop();
  EXPECT_NE(wait_for_new_daemon(pid), 0) << log();
  EXPECT_EQ(count(log(), kStarted), 2) << log();
  EXPECT_EQ(count(log(), kForeign), 1) << log();
}

INSTANTIATE_TEST_SUITE_P(Fault, ForeignServerTest,
                         ::testing::Values(Foreigner{"WebServer", Listener::http(404, "not found")},
                                           Foreigner{"ImpostorWithAWrongProof",
                                                     Listener::http(200, "{\"proof\":\"" +
                                                                             std::string(64, '0') +
                                                                             "\"}")}),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes that no state-file reader may accept. None of them is a process id,
// so no kill can ever be aimed by them.
std::string garbage(std::mt19937& random) {
  static const char* const kFixed[] = {
      "",
      "\xEF\xBB\xBF",
      "{\"port\": \"1234\"}",
      "{\"port\": 80.5}",
      "{\"port\": -1}",
      "{\"port\": 70000}",
      "{\"port\": 8",
      "[{\"port\": 9}]",
      "null",
      "\xFF\xFE\x00\x01",
      "short token",
      "  \n\t  ",
      "-17",
      "+-3",
      "99999999999999999999",
      "0x1f",
      "12 34",
  };
  std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(kFixed)));
  int choice = pick(random);
  if (choice < static_cast<int>(std::size(kFixed))) return kFixed[choice];
  // Random bytes with a letter in front, so they never read as a number.
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> length(0, 4096);
  std::string bytes = "x";
  for (int i = length(random); i > 0; --i) bytes += static_cast<char>(byte(random));
  return bytes;
}

// config.json, viewer-token and daemon.pid rewritten with garbage while the
// watchdog runs: nothing crashes, the port falls back to 7440 (where only
// probes arrive), nothing is started or killed, and the same daemon is
// healthy again once sane files are back.
TEST_F(WatchdogFaultTest, GarbageStateFilesKillAndStartNothing) {
  // The suite's other users of port 7440 share a resource lock with this
  // case; a program outside the suite may hold it for a while too.
  ASSERT_TRUE(test::wait_until_port_is_free(kDefaultDaemonPort))
      << "port 7440 stayed held by another program; the fallback port cannot be watched";
  Listener default_port([](const std::string&) { return Listener::http(404, "not here"); },
                        kDefaultDaemonPort);
  ASSERT_EQ(default_port.port(), kDefaultDaemonPort)
      << "port 7440 is held by another program; the fallback port cannot be watched";
  dirs_.install_reference_daemon();
  DaemonSampler sampler;
  start_watchdog();
  int pid = wait_for_new_daemon();
  ASSERT_NE(pid, 0) << log();
  const std::string token = *read_viewer_token();

  std::mt19937 random(8);
  for (int rewrite = 0; rewrite < 300; ++rewrite) {
    for (const char* name : {"config.json", "viewer-token", "daemon.pid"}) {
      test::write_text(dirs_.data_dir / name, garbage(random));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 7));
  }
  EXPECT_EQ(read_daemon_port(), kDefaultDaemonPort);
  dirs_.write_port(port_);
  test::write_text(dirs_.data_dir / "viewer-token", token + "\n");
  test::write_text(dirs_.data_dir / "daemon.pid", std::to_string(pid) + "\n");

  EXPECT_TRUE(test::eventually([] { return probe_daemon_health() == DaemonHealth::Healthy; }));
  EXPECT_EQ(live_node_children(), std::vector<int>{pid});
  EXPECT_EQ(count(log(), kStarted), 1) << log();
  EXPECT_EQ(count(log(), "killing"), 0) << log();
  EXPECT_EQ(sampler.most_alive(), 1) << sampler.overlaps();
  EXPECT_FALSE(default_port.requests().empty()) << "the fallback port was never probed";
  for (const auto& request : default_port.requests()) {
    EXPECT_EQ(request.rfind("GET /healthz?nonce=", 0), 0u) << request;
  }
}

// A frozen daemon left from an earlier run while daemon.pid names something
// else: each kill aimed by daemon.pid ends nothing (not another program, not
// this process); once the file names the daemon again, it is ended and replaced.
TEST_F(WatchdogFaultTest, PidFileNamingOthersKillsNothing) {
  // Every kill of the frozen daemon costs three silent probes and the port
  // wait; short ones keep the eight kills below quick.
  auto t = test::fast_timings();
  t.probe_read_timeout = 400ms;
  t.port_wait = 600ms;
  set_timings_for_testing(t);
  dirs_.install_reference_daemon();
  int daemon = test::start_node(dirs_, KORVEL_TEST_DAEMON_SCRIPT);
  ASSERT_TRUE(test::eventually([] { return probe_daemon_health() == DaemonHealth::Healthy; }));
  ASSERT_TRUE(
      test::eventually([&] { return read_daemon_pid() == static_cast<std::uint32_t>(daemon); }));

  platform::SpawnRequest sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.arguments = {"60"};
  auto other = platform::spawn_process(sleeper);
  ASSERT_TRUE(other.process);
  const std::string others[] = {
      "not a number\n",
      std::to_string(other.process->pid()) + "\n",
      std::to_string(::getpid()) + "\n",
      "4294967295",
  };

  start_watchdog();
  ASSERT_TRUE(settled());
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  for (const auto& content : others) {
    const int before = count(log(), kNotAnswering);
    test::write_text(dirs_.data_dir / "daemon.pid", content);
    // A kill reads daemon.pid just after its line, so the first kill whose
    // line follows the write aims by this content; once the kill after that
    // has begun, the first one is over.
    ASSERT_TRUE(test::eventually([&] { return count(log(), kNotAnswering) >= before + 2; }, 60s))
        << log();
  }
  EXPECT_TRUE(other.process->running());
  EXPECT_EQ(process_state(daemon), 'T');
  EXPECT_EQ(count(log(), kStarted), 0) << log();
  EXPECT_GE(
      count(log(), std::string(kKillingFromPidFile) + std::to_string(other.process->pid()) + ")"),
      1)
      << log();

  test::write_text(dirs_.data_dir / "daemon.pid", std::to_string(daemon) + "\n");
  EXPECT_NE(wait_for_new_daemon(daemon), 0) << log();
  EXPECT_EQ(count(log(), std::string(kKillingFromPidFile) + std::to_string(daemon) + ")"), 1)
      << log();
  EXPECT_EQ(count(log(), kStarted), 1) << log();
  other.process->kill();
  other.process->wait();
}

}  // namespace
}  // namespace korvel::fault
