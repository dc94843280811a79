// The boot page's first command, started before the page asks: the work runs
// at once, the first call takes its answer, and every later call runs afresh.
// And its step to the viewer: the address the command handed out stays the
// window's own even when config.json names another port by the time the
// page goes there (the file rewritten, or unreadable and so 7440).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "daemon_client/probe.h"
#include "shell/boot_command.h"
#include "supervisor/app_paths.h"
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
