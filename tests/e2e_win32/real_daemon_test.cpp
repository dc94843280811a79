// korvel.exe with the real node.exe running the real daemon.mjs under Wine,
// laid out as the portable package unpacks: the daemon starts, proves
// itself, the viewer address with a login code reaches the browser, and
// Quit ends the daemon through its shutdown request and Korvel with 0.
// The stand-in node.exe programs of the other suites play the faults that
// this daemon cannot show.
#include <gtest/gtest.h>
#include <windows.h>

#include <regex>

#include "real_install.h"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

// node.exe's first start in a fresh prefix takes a while.
constexpr auto kLimit = 90s;

class RealDaemonTest : public ::testing::Test {
 protected:
  RealDaemonTest()
      : install_dir_(root_.path() / "apps" / "Korvel"),
        data_dir_(root_.path() / "apps" / "Loomstead"),
        profile_(L"USERPROFILE", root_.path().native()),
        url_log_(L"KORVEL_URL_LOG", (root_.path() / "opened-urls.txt").native()) {}

  ~RealDaemonTest() override {
    if (HANDLE daemon = open_daemon_process(data_dir_)) {
      TerminateProcess(daemon, 1);
      CloseHandle(daemon);
    }
  }

  // What the portable package holds, from KORVEL_BUILD_DIR: the build tree or
  // the unpacked zip, which have the same shape.
  void install() {
    const fs::path build = path_from_env(L"KORVEL_BUILD_DIR");
    ASSERT_FALSE(build.empty()) << "KORVEL_BUILD_DIR is not set";
    fs::create_directories(install_dir_ / "daemon");
    fs::create_directories(data_dir_);
    // The WebView2 loader always ships beside korvel.exe.
    for (const char* file : {"korvel.exe", "WebView2Loader.dll", "daemon\\node.exe",
                             "daemon\\daemon.mjs"}) {
      ASSERT_TRUE(fs::is_regular_file(build / file)) << file << " is missing in " << build;
      fs::copy_file(build / file, install_dir_ / file);
    }
    port_ = free_port();
    write_text(data_dir_ / "config.json", "{\"port\": " + std::to_string(port_) + "}\n");
  }

  std::string output() const {
    return "--- korvel:\n" + read_text(root_.path() / "korvel-output.txt") + "--- daemon.log:\n" +
           read_text(data_dir_ / "daemon.log");
  }

  TempDir root_;
  fs::path install_dir_;
  fs::path data_dir_;
  ScopedEnv profile_;
  ScopedEnv url_log_;
  std::uint16_t port_ = 0;
};

TEST_F(RealDaemonTest, StartsTheDaemonOpensTheViewerAndQuitsThroughTheShutdownRequest) {
  ASSERT_NO_FATAL_FAILURE(install());
  auto korvel = start_program(install_dir_ / "korvel.exe", {}, root_.path() / "korvel-output.txt");
  ASSERT_TRUE(korvel);

  // The window's boot states end in the browser, signed in with a code.
  std::string opened;
  ASSERT_TRUE(eventually(
      [&] { return !(opened = read_text(root_.path() / "opened-urls.txt")).empty(); }, kLimit))
      << "[browser hand-off missing] "  // what scripts/test.sh looks for
      << output();
  const std::string first = opened.substr(0, opened.find_first_of("\r\n"));
  const std::regex viewer("http://127\\.0\\.0\\.1:" + std::to_string(port_) + "/#code=[^&\\s]+");
  EXPECT_TRUE(std::regex_match(first, viewer)) << opened;
  EXPECT_EQ(count(read_text(data_dir_ / "daemon.log"), "started daemon (pid "), 1) << output();

  // The daemon's data is where the install puts it, and it is this user's.
  EXPECT_TRUE(daemon_proves_itself(data_dir_)) << output();
  HANDLE daemon = open_daemon_process(data_dir_);
  ASSERT_NE(daemon, nullptr) << output();

  ASSERT_TRUE(choose_quit());
  EXPECT_EQ(korvel->wait(kLimit), std::optional<DWORD>(0)) << output();
  EXPECT_EQ(WaitForSingleObject(daemon, 10000), WAIT_OBJECT_0) << output();
  CloseHandle(daemon);
  const std::string log = read_text(data_dir_ / "daemon.log");
  EXPECT_EQ(count(log, kShutdownHonoured), 1) << output();
  // It went of its own accord: nothing was killed by its pid file.
  EXPECT_EQ(count(log, "killing daemon from daemon.pid"), 0) << output();
}

}  // namespace
}  // namespace korvel::test
