// The real launch path on Windows: ensure_daemon starting a stand-in
// node.exe (tests/fixtures/win32/fake_node.cpp) from an install directory,
// with its environment, working directory and output, then killing it.
#include "supervisor/launch.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/files.h"
#include "platform/process.h"
#include "supervisor/app_paths.h"
#include "support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

class LaunchTest : public ::testing::Test {
 protected:
  LaunchTest() : scope_(test::fast_timings()) {
    // Blanks in both paths: the command line must quote them.
    daemon_dir_ = dir_.path() / "Korvel Install" / "daemon";
    data_dir_ = dir_.path() / "Local Data" / "Loomstead";
    fs::create_directories(daemon_dir_);
    fs::create_directories(data_dir_);
    fs::copy_file(test::built_program("fake_node.exe"), daemon_dir_ / "node.exe");
    test::write_text(data_dir_ / "config.json",
                     "{\"port\": " + std::to_string(test::free_port()) + "}");
    test::write_text(data_dir_ / "viewer-token", "0123456789abcdef0123456789abcdef\n");
    AppPaths paths;
    paths.daemon_dir = daemon_dir_;
    paths.data_dir = data_dir_;
    // Has to come before a test calls ensure_daemon, which takes its directories from here.
    set_app_paths_for_testing(paths);
  }

  void script(const std::string& mode) { test::write_text(daemon_dir_ / "daemon.mjs", mode); }
  std::string log() const { return test::read_text(data_dir_ / "daemon.log"); }
  std::string report() const { return test::read_text(data_dir_ / "fake-node-report.txt"); }
  // Returns the first value reported under a key, or an empty string if there is none. The added
  // line break lets the first line match like the others, and the 2 skips that break and the
  // equals sign: in "\npid=42\n" the match is at 0, the value starts at 5 and ends before 7,
  // giving "42".
  std::string report_value(const std::string& key) const {
    const std::string text = "\n" + report();
    auto at = text.find("\n" + key + "=");
    if (at == std::string::npos) return {};
    at += key.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
  }

  TempDir dir_;
  test::SupervisionScope scope_;
  fs::path daemon_dir_;
  fs::path data_dir_;
};

TEST_F(LaunchTest, StartsTheDaemonWithItsEnvironmentAndKillsIt) {
  script("serve");
  // A stale variable of the same name in another letter case must not reach
  // the daemon beside the new one.
  test::ScopedEnv stale(L"loomstead_home", L"C:\\stale");
  ASSERT_TRUE(ensure_daemon());
  ASSERT_TRUE(spawned_daemon_alive());

  const std::string pid = report_value("pid");
  ASSERT_FALSE(pid.empty()) << report();
  EXPECT_EQ(test::count(log(), "started daemon (pid " + pid + ")"), 1) << log();
  EXPECT_EQ(report_value("cwd"), test::utf8(data_dir_.native()));
  // The first arg line is the program itself; "node.exe" is its last 8 characters.
  EXPECT_EQ(report_value("arg").substr(report_value("arg").size() - 8), "node.exe");
  // Searched for in the whole report, since report_value would stop at the first arg line.
  EXPECT_NE(report().find("\narg=" + test::utf8((daemon_dir_ / "daemon.mjs").native()) + "\n"),
            std::string::npos)
      << report();
  // Windows treats variable names as equal regardless of letter case, so a second env line would
  // mean that the stale spelling came along too.
  EXPECT_EQ(test::count(report(), "\nenv="), 1) << report();
  EXPECT_EQ(report_value("env"), "LOOMSTEAD_HOME=" + test::utf8(data_dir_.native()));
  // Both output streams go to daemon.log, after our own line.
  EXPECT_TRUE(test::eventually([&] {
    return log().find("fake node: standard output\n") != std::string::npos &&
           log().find("fake node: standard error\n") != std::string::npos;
  })) << log();

  // Opened while the daemon still runs: the handle keeps the process object, and with it the exit
  // code, available after the kill, when the pid alone would no longer do.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                               static_cast<DWORD>(std::stoul(pid)));
  ASSERT_NE(process, nullptr);
  EXPECT_TRUE(kill_spawned_daemon());
  // A timeout of 0 does not wait, so this holds only if kill_spawned_daemon returned after the
  // process had ended.
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
  DWORD exit_code = 0;
  GetExitCodeProcess(process, &exit_code);
  CloseHandle(process);
  EXPECT_EQ(exit_code, 1u);
  EXPECT_EQ(test::count(log(), "killing daemon (pid " + pid + ")"), 1);
  EXPECT_FALSE(spawned_daemon_alive());
  // Nothing is left to kill, and the second call says so.
  EXPECT_FALSE(kill_spawned_daemon());
}

TEST_F(LaunchTest, ADaemonThatExitsIsStartedOnEveryAttempt) {
  auto timings = test::fast_timings();
  timings.launch_attempts = 3;
  // Replaces the timings set by the fixture, so it must precede ensure_daemon.
  set_timings_for_testing(timings);
  script("exit");
  EXPECT_FALSE(ensure_daemon());
  // Three attempts give three starts. No kill is logged, since each process had already ended by
  // itself.
  EXPECT_EQ(test::count(log(), "started daemon (pid "), 3) << log();
  EXPECT_EQ(test::count(log(), "killing daemon"), 0);
}

TEST_F(LaunchTest, MissingProgramIsReportedWithTheSystemText) {
  auto timings = test::fast_timings();
  timings.launch_attempts = 1;
  set_timings_for_testing(timings);
  fs::remove(daemon_dir_ / "node.exe");
  script("serve");
  EXPECT_FALSE(ensure_daemon());
  const std::string text = log();
  EXPECT_NE(text.find("failed to start daemon: "), std::string::npos) << text;
  // Error 2 is the Windows code for a file that was not found, here the node.exe removed above.
  EXPECT_NE(text.find(" (os error 2)\n"), std::string::npos) << text;
}

TEST_F(LaunchTest, LogRotatesWhileTheDaemonHoldsIt) {
  script("hang");
  platform::SpawnRequest request;
  request.program = daemon_dir_ / "node.exe";
  request.arguments = {daemon_dir_ / "daemon.mjs"};
  request.working_dir = data_dir_;
  request.output_file = data_dir_ / "daemon.log";
  // Started directly rather than through ensure_daemon, so the test itself has to end the process.
  auto started = platform::spawn_process(request);
  ASSERT_TRUE(started.process.has_value()) << started.error;
  // Waiting for output proves that the child has the log open and has written to it; renaming
  // earlier might meet no open handle at all.
  ASSERT_TRUE(test::eventually([&] { return log().find("standard error") != std::string::npos; }));
  // The next launch's rotation must not be blocked by the running daemon.
  EXPECT_TRUE(platform::rename_replace(data_dir_ / "daemon.log", data_dir_ / "daemon.log.1"));
  // The child's handle stays with the renamed file, so this creates a new daemon.log that holds
  // nothing but the appended line.
  EXPECT_TRUE(platform::append_to_file(data_dir_ / "daemon.log", "fresh\n"));
  EXPECT_EQ(log(), "fresh\n");
  EXPECT_TRUE(started.process->running());
  started.process->kill();
  // Termination may finish after the call that requests it, so the wait comes before asking
  // whether the process still runs.
  started.process->wait();
  EXPECT_FALSE(started.process->running());
}

TEST_F(LaunchTest, OnlyTheStandardHandlesAreInherited) {
  // An inheritable handle of ours, to a file that cannot be deleted while
  // any handle to it is open.
  const fs::path held = dir_.path() / "held.txt";
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  // The sharing mode leaves out FILE_SHARE_DELETE, which is what makes deletion fail while a
  // handle is open.
  HANDLE handle = CreateFileW(held.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  script("hang");
  platform::SpawnRequest request;
  request.program = daemon_dir_ / "node.exe";
  request.arguments = {daemon_dir_ / "daemon.mjs"};
  request.working_dir = data_dir_;
  request.output_file = data_dir_ / "daemon.log";
  auto started = platform::spawn_process(request);
  ASSERT_TRUE(started.process.has_value()) << started.error;
  // Our own handle has to go first, or it would block the deletion by itself.
  CloseHandle(handle);
  // Had the child inherited a copy, the file would stay locked while it runs.
  EXPECT_TRUE(DeleteFileW(held.c_str())) << GetLastError();
  // The deletion proves something only while the child is alive, because an ended process has had
  // its handles closed.
  EXPECT_TRUE(started.process->running());
  started.process->kill();
  started.process->wait();
}

}  // namespace
}  // namespace korvel
