// The boot page's first command, started before the page asks: the work runs
// at once, the first call takes its answer, and every later call runs afresh.
// And its step to the viewer: the address the command handed out stays the
// window's own even when config.json names another port by the time the
// page goes there (the file rewritten, or unreadable and so 7440).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "daemon_client/probe.h"
#include "shell/boot_command.h"
#include "supervisor/app_paths.h"
#include "support/hmac_sha256.h"
#include "support/listener.h"
#include "support/supervision_fixture.h"

namespace korvel {
namespace {

class BootCommandTest : public test::SupervisionFixture {};

std::string login_code(const CommandOutcome& outcome) {
  const auto at = outcome.text.find("#code=");
  return at == std::string::npos ? std::string() : outcome.text.substr(at + 6);
}

TEST_F(BootCommandTest, TheFirstCallTakesTheAnswerStartedEarly) {
  dirs_.install_reference_daemon();
  start_boot_command_early();
  // Nobody asked yet, and the daemon comes up.
  ASSERT_TRUE(test::eventually([] { return probe_daemon_health() == DaemonHealth::Healthy; }))
      << log();

  const CommandOutcome first = run_boot_command();
  const CommandOutcome second = run_boot_command();
  ASSERT_TRUE(first.ok) << first.text;
  ASSERT_TRUE(second.ok) << second.text;
  EXPECT_FALSE(login_code(first).empty()) << first.text;
  EXPECT_FALSE(login_code(second).empty()) << second.text;
  // A one-time code is never handed out twice.
  EXPECT_NE(login_code(first), login_code(second));
}

// The kept answer's age, on a clock of the test's own. The command reads it
// when its answer is ready and when the page asks, and nowhere else.
std::atomic<long long> g_clock_ms{0};
std::atomic<int> g_clock_reads{0};
platform::MonotonicClock::time_point test_now() {
  ++g_clock_reads;
  return platform::MonotonicClock::time_point(std::chrono::milliseconds(g_clock_ms.load()));
}

// A daemon of this user as far as the shell can tell: it proves itself while
// `proving`, hands out the codes "code-1", "code-2", ..., and holds its first
// login-code answer back while `hold` is set.
class StandInDaemon {
 public:
  explicit StandInDaemon(std::string token)
      : token_(std::move(token)), listener_([this](const std::string& r) { return answer(r); }) {}

  std::uint16_t port() const { return listener_.port(); }
  int count(const std::string& request_line) const {
    int n = 0;
    for (const auto& r : listener_.requests()) n += r.rfind(request_line, 0) == 0;
    return n;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  std::atomic<bool> proving{true};

 private:
  test::Answer answer(const std::string& request) {
    if (request.rfind("GET /healthz?nonce=", 0) == 0) {
      const std::string nonce = request.substr(19, 32);
      return test::Listener::http(
          200, "{\"proof\":\"" + (proving ? test::hmac_sha256_hex(token_, nonce) : nonce) + "\"}");
    }
    if (request.rfind("POST /api/login-code", 0) == 0) {
      std::unique_lock lock(mutex_);
      released_.wait(lock, [this] { return !held_; });
      return test::Listener::http(200, "{\"code\":\"code-" + std::to_string(++codes_) + "\"}");
    }
    return test::Listener::http(404, "{}");
  }

  std::string token_;
  std::mutex mutex_;  // guards held_ and codes_
  std::condition_variable released_;
  bool held_ = false;
  int codes_ = 0;
  test::Listener listener_;
};

// The first call takes the early answer when it is fresh, checks the proof
// again with one probe when it is older than a second, and runs afresh when
// it is older than 10 s or the proof is gone: where each answer came from
// shows in the codes and in what the daemon was asked.
TEST_F(BootCommandTest, TheEarlyAnswerIsTakenReprobedOrRunAfreshByItsAge) {
  enum From { kTaken, kReprobed, kRunAfresh };
  static const struct {
    const char* name;
    long long age_ms;
    bool asked_while_it_runs;
    bool still_proving;
    From from;
  } kCases[] = {
      {"asked while it runs", 0, true, true, kTaken},
      {"0 s", 0, false, true, kTaken},
      {"0.9 s", 900, false, true, kTaken},
      {"1.1 s", 1100, false, true, kReprobed},
      {"9 s", 9000, false, true, kReprobed},
      {"9 s, the proof gone meanwhile", 9000, false, false, kRunAfresh},
      {"11 s", 11000, false, true, kRunAfresh},
  };
  const std::string token(64, 'k');
  test::write_text(dirs_.data_dir / "viewer-token", token);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    g_clock_ms = 0;
    g_clock_reads = 0;
    set_boot_clock_for_testing(test_now);
    StandInDaemon daemon(token);
    dirs_.write_port(daemon.port());
    if (c.asked_while_it_runs) daemon.hold();
    start_boot_command_early();

    std::future<CommandOutcome> asked;
    if (c.asked_while_it_runs) {
      asked = std::async(std::launch::async, run_boot_command);
      ASSERT_TRUE(test::eventually([&] { return daemon.count("POST /api/login-code") == 1; }));
      // The page's call has been waiting meanwhile, for this very answer.
      EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
      daemon.release();
    } else {
      ASSERT_TRUE(test::eventually([] { return g_clock_reads.load() == 1; })) << "never ready";
      g_clock_ms = c.age_ms;
    }
    const int probes_before = daemon.count("GET /healthz");
    daemon.proving = c.still_proving;
    const CommandOutcome outcome = c.asked_while_it_runs ? asked.get() : run_boot_command();
    const int probes = daemon.count("GET /healthz") - probes_before;
    const int codes = daemon.count("POST /api/login-code");

    const std::string origin = "http://127.0.0.1:" + std::to_string(daemon.port()) + "/";
    if (!c.still_proving) {
      // Run afresh on a port without the proof: no address, and no new code.
      EXPECT_FALSE(outcome.ok) << outcome.text;
      EXPECT_EQ(codes, 1);
      continue;
    }
    ASSERT_TRUE(outcome.ok) << outcome.text;
    switch (c.from) {
      case kTaken:
        EXPECT_EQ(outcome.text, origin + "#code=code-1");
        EXPECT_EQ(probes, 0);
        EXPECT_EQ(codes, 1);
        break;
      case kReprobed:
        EXPECT_EQ(outcome.text, origin + "#code=code-1");
        EXPECT_EQ(probes, 1);
        EXPECT_EQ(codes, 1);
        break;
      case kRunAfresh:
        EXPECT_EQ(outcome.text, origin + "#code=code-2");
        EXPECT_EQ(codes, 2);
        break;
    }
  }
  set_boot_clock_for_testing(nullptr);
  dirs_.write_port(port_);
}

// An early answer nobody asked for within its lifetime is dropped, its code
// with it: the first call after that runs afresh, however young the answer
// looks on the test's clock. The lifetime runs on the real clock, so this
// test waits it out.
TEST_F(BootCommandTest, AnEarlyAnswerNotAskedForInTimeIsDropped) {
  const std::string token(64, 'k');
  test::write_text(dirs_.data_dir / "viewer-token", token);
  g_clock_ms = 0;
  g_clock_reads = 0;
  set_boot_clock_for_testing(test_now);
  StandInDaemon daemon(token);
  dirs_.write_port(daemon.port());
  start_boot_command_early();
  ASSERT_TRUE(test::eventually([] { return g_clock_reads.load() == 1; })) << "never ready";
  std::this_thread::sleep_for(std::chrono::milliseconds(10'500));
  const CommandOutcome outcome = run_boot_command();
  ASSERT_TRUE(outcome.ok) << outcome.text;
  EXPECT_EQ(outcome.text, "http://127.0.0.1:" + std::to_string(daemon.port()) + "/#code=code-2");
  EXPECT_EQ(daemon.count("POST /api/login-code"), 2);
  set_boot_clock_for_testing(nullptr);
  dirs_.write_port(port_);
}

constexpr char kBootPage[] = "korvel://app/index.html";

TEST_F(BootCommandTest, TheHandedOutAddressStaysInTheWindowWhenTheConfigChanges) {
  dirs_.install_reference_daemon();
  const CommandOutcome outcome = run_boot_command();
  ASSERT_TRUE(outcome.ok) << outcome.text << log();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  ASSERT_EQ(outcome.text.rfind(origin + "/#code=", 0), 0u) << outcome.text;

  const auto other_port = static_cast<std::uint16_t>(port_ == 65535 ? port_ - 1 : port_ + 1);
  const std::string other_origin = "http://127.0.0.1:" + std::to_string(other_port);
  static const struct {
    const char* config;  // config.json's content, or nullptr for no file
    NavigationTarget other;  // where an address at other_port belongs then
  } kCases[] = {
      {nullptr, NavigationTarget::kBrowser},
      {"{\"port\": PORT}", NavigationTarget::kWindow},
      {"{\"port\": ", NavigationTarget::kBrowser},
  };
  for (const auto& c : kCases) {
    std::filesystem::remove(dirs_.data_dir / "config.json");
    if (c.config != nullptr) {
      std::string config = c.config;
      if (auto at = config.find("PORT"); at != std::string::npos) {
        config.replace(at, 4, std::to_string(other_port));
      }
      test::write_text(dirs_.data_dir / "config.json", config);
    }
    const std::string what = c.config != nullptr ? c.config : "no config.json";
    EXPECT_EQ(window_navigation_target(outcome.text, kBootPage), NavigationTarget::kWindow) << what;
    EXPECT_EQ(window_navigation_target(origin + "/sessions/1", kBootPage), NavigationTarget::kWindow)
        << what;
    EXPECT_EQ(window_navigation_target(other_origin + "/", kBootPage), c.other) << what;
    EXPECT_EQ(window_navigation_target("https://example.com/", kBootPage),
              NavigationTarget::kBrowser)
        << what;
  }
  dirs_.write_port(port_);
}

// From the watchdog's word that a program without the proof holds the port,
// the daemon's origin is nobody's until the proof is back: heard from the
// watchdog, or seen by the command that hands out the next address.
TEST_F(BootCommandTest, APortWithoutTheProofKeepsTheWindowOffTheDaemonsOrigin) {
  dirs_.install_reference_daemon();
  const std::string viewer = "http://127.0.0.1:" + std::to_string(port_) + "/";
  const auto target = [&] { return window_navigation_target(viewer, kBootPage); };
  ASSERT_EQ(target(), NavigationTarget::kWindow);

  note_port_standing(PortStanding::kNotOurs);
  EXPECT_EQ(target(), NavigationTarget::kNowhere);
  EXPECT_EQ(window_navigation_target(kBootPage, kBootPage), NavigationTarget::kWindow);
  EXPECT_EQ(window_navigation_target("https://example.com/", kBootPage),
            NavigationTarget::kBrowser);
  note_port_standing(PortStanding::kProven);
  EXPECT_EQ(target(), NavigationTarget::kWindow);

  note_port_standing(PortStanding::kNotOurs);
  const CommandOutcome outcome = run_boot_command();
  ASSERT_TRUE(outcome.ok) << outcome.text << log();
  EXPECT_EQ(target(), NavigationTarget::kWindow);
}

// The failed state's hint names the log as a person would type it: the home
// folder as "~", anything else as it is.
TEST(BootPageHintTest, NamesTheLogWhereTheDataDirectoryReallyIs) {
  test::TestDirs dirs;
  const std::string home = dirs.home.string();
  static const struct {
    const char* home;      // HOME, with "H" for the test's home folder
    const char* data_dir;  // with "H" for the test's home folder
    const char* shown;
  } kCases[] = {
      {"H", "H/.local/share/Loomstead", "~/.local/share/Loomstead/daemon.log"},
      {"H/", "H/.local/share/Loomstead", "~/.local/share/Loomstead/daemon.log"},
      {"H", "H/apps/Loomstead/", "~/apps/Loomstead/daemon.log"},
      {"H", "/srv/data/Loomstead", "/srv/data/Loomstead/daemon.log"},
      {"H", "H-other/Loomstead", "H-other/Loomstead/daemon.log"},
      {"/", "/srv/Loomstead", "/srv/Loomstead/daemon.log"},
  };
  const auto expand = [&](std::string text) {
    if (text.rfind('H', 0) == 0) text.replace(0, 1, home);
    return text;
  };
  for (const auto& c : kCases) {
    ::setenv("HOME", expand(c.home).c_str(), 1);
    EXPECT_EQ(shown_log_file(expand(c.data_dir)), expand(c.shown)) << c.home << " " << c.data_dir;
  }
  ::setenv("HOME", home.c_str(), 1);

  set_app_paths_for_testing({dirs.home / ".local" / "share" / "Loomstead", std::nullopt});
  EXPECT_EQ(boot_page_hint(),
            "The Korvel daemon didn't start. Check ~/.local/share/Loomstead/daemon.log.");
  // With no data directory there is no log of its own to name.
  set_app_paths_for_testing({});
  EXPECT_EQ(boot_page_hint(),
            "The Korvel daemon didn't start. Check %LOCALAPPDATA%\\Loomstead\\daemon.log.");
}

}  // namespace
}  // namespace korvel
