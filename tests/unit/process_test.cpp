/*
 * Starts small system programs through platform::spawn_process and checks what a child inherits,
 * how it is ended and reaped, and how a failed start is reported. In the first test a shell writes
 * what it sees to the output file, which is read back once the child has ended. The second follows
 * processes by their /proc entries, so these tests need Linux.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process.h"
#include "support/test_env.h"

namespace korvel {
namespace {

// The child reports what it was given: its descriptors, one environment
// variable, and its working directory.
TEST(Process, ChildGetsOnlyTheStandardDescriptorsItsEnvironmentAndDirectory) {
  test::TestDirs dirs;
  // Deliberately inheritable, and numbered apart from what `ls` opens itself.
  int null_fd = ::open("/dev/null", O_RDONLY);
  // dup2 leaves close-on-exec off on the new descriptor, so 100 reaches the child unless the spawn
  // itself prevents it.
  int leaked = ::dup2(null_fd, 100);
  ::close(null_fd);
  ASSERT_EQ(leaked, 100);
  ::setenv("LOOMSTEAD_HOME", "/replaced", 1);
  platform::SpawnRequest request;
  request.program = "/bin/sh";
  request.arguments = {"-c", "ls /proc/$$/fd; echo \"home=$LOOMSTEAD_HOME\"; pwd; echo err >&2"};
  request.extra_env = {"LOOMSTEAD_HOME", dirs.data_dir};
  request.working_dir = dirs.home;
  request.output_file = dirs.data_dir / "out.log";
  // Text already in the file shows that the child's output is appended and does not replace it.
  test::write_text(*request.output_file, "before\n");
  auto child = platform::spawn_process(request);
  ASSERT_TRUE(child.process) << child.error;
  child.process->wait();
  EXPECT_FALSE(child.process->running());
  ::close(leaked);

  std::string out = test::read_text(*request.output_file);
  // `ls` lists the shell's descriptors plus the one it opens to read the
  // directory; nothing from our side but 0, 1 and 2.
  EXPECT_EQ(out.rfind("before\n0\n1\n2\n", 0), 0u) << out;
  EXPECT_EQ(out.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("home=" + dirs.data_dir.string() + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("/replaced"), std::string::npos) << out;
  EXPECT_NE(out.find(dirs.home.string() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("err\n"), std::string::npos) << out;
}

TEST(Process, KillReapsAndDroppedRecordsLeaveNoZombie) {
  platform::SpawnRequest request;
  request.program = "/bin/sleep";
  request.arguments = {"30"};
  auto killed = platform::spawn_process(request);
  ASSERT_TRUE(killed.process);
  const auto pid = killed.process->pid();
  EXPECT_TRUE(killed.process->running());
  killed.process->kill();
  killed.process->wait();
  // A zombie keeps its /proc entry until it is reaped, so a missing entry proves more than that
  // the process ended.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));

  request.program = "/bin/true";
  request.arguments = {};
  auto dropped = platform::spawn_process(request);
  ASSERT_TRUE(dropped.process);
  const auto dropped_pid = dropped.process->pid();
  // Nobody waits for this child, so dropping its record must be enough to get it reaped.
  dropped.process.reset();
  EXPECT_TRUE(test::eventually(
      [&] { return !std::filesystem::exists("/proc/" + std::to_string(dropped_pid)); }));

  request.program = "/nonexistent/program";
  auto failed = platform::spawn_process(request);
  EXPECT_FALSE(failed.process);
  // Error 2 is ENOENT: the failed exec is reported to the caller, not left as a child that exits.
  EXPECT_NE(failed.error.find("(os error 2)"), std::string::npos) << failed.error;
}

}  // namespace
}  // namespace korvel
