// Faults around daemon.log: the file taken away while the daemon writes into
// it, and rotations while several threads append.
#include <signal.h>

#include <latch>
#include <map>
#include <sstream>

#include "daemon_client/probe.h"
#include "fault/fault_env.h"
#include "supervisor/launch.h"
#include "supervisor/log.h"

namespace korvel::fault {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::count;

constexpr const char* kStarted = test::kStartedLine;
constexpr const char* kDaemonListening = "korvel daemon listening";

enum class LogFault { Deleted, ReplacedByADirectory };

const char* name_of(LogFault fault) {
  return fault == LogFault::Deleted ? "Deleted" : "ReplacedByADirectory";
}
void PrintTo(LogFault fault, std::ostream* out) { *out << name_of(fault); }

class LogTakenAwayTest : public FaultTest, public ::testing::WithParamInterface<LogFault> {};

// daemon.log deleted (or made unwritable by a directory in its place) while a
// daemon writes into it: nothing crashes, the next daemon is still started,
// and once a file can be written again the lines land in it.
TEST_P(LogTakenAwayTest, SupervisionGoesOn) {
  const fs::path log_file = dirs_.data_dir / "daemon.log";
  dirs_.install_reference_daemon();
  start_watchdog();
  int pid = wait_for_new_daemon();
  ASSERT_NE(pid, 0) << log();
  ASSERT_TRUE(test::eventually([&] { return log().find(kDaemonListening) != std::string::npos; }));

  fs::remove(log_file);
  if (GetParam() == LogFault::ReplacedByADirectory) {
    fs::create_directory(log_file);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    pid = wait_for_new_daemon(pid);
    ASSERT_NE(pid, 0) << "no daemon started while daemon.log was a directory";
    fs::remove(log_file);
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_NE(wait_for_new_daemon(pid), 0);
  // The supervisor's line and the new daemon's own output share the new file.
  EXPECT_TRUE(test::eventually([&] {
    return count(log(), kStarted) == 1 && count(log(), kDaemonListening) == 1;
  })) << log();
}

INSTANTIATE_TEST_SUITE_P(Fault, LogTakenAwayTest,
                         ::testing::Values(LogFault::Deleted, LogFault::ReplacedByADirectory),
                         [](const auto& info) { return std::string(name_of(info.param)); });

constexpr int kWriters = 4;
constexpr int kLinesPerWriter = 3000;

std::string writer_line(int writer, int line) {
  return "writer " + std::to_string(writer) + " line " + std::to_string(line);
}

// Runs `kWriters` threads that each append kLinesPerWriter distinct lines,
// started together, while `meanwhile` runs on the calling thread; it gets a
// flag that tells when every writer is done.
template <typename Meanwhile>
void append_from_writers(Meanwhile meanwhile) {
  std::latch start(kWriters + 1);
  std::atomic<int> writing{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int i = 0; i < kLinesPerWriter; ++i) append_log_line(writer_line(w, i));
      --writing;
    });
  }
  start.arrive_and_wait();
  meanwhile(writing);
  for (auto& t : writers) t.join();
}

// Checks that every writer line is in exactly one of `files`, whole, and that
// every line of the files is whole: filler, a stamped line or the daemon's.
void expect_every_line_once(const std::vector<fs::path>& files) {
  std::map<std::string, int> seen;
  for (const auto& file : files) {
    std::istringstream in(test::read_text(file));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("[korvel-app @", 0) == 0) {
        auto text = line.find("] ");
        ASSERT_NE(text, std::string::npos) << line;
        ++seen[line.substr(text + 2)];
      } else {
        EXPECT_TRUE(line.find_first_not_of('x') == std::string::npos ||
                    line.rfind("korvel daemon", 0) == 0)
            << "torn line in " << file << ": " << line.substr(0, 200);
      }
    }
  }
  int missing = 0, repeated = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kLinesPerWriter; ++i) {
      int n = seen[writer_line(w, i)];
      missing += n == 0;
      repeated += n > 1;
    }
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0);
}

using LogRotationTest = FaultTest;

// The launch rotates a log over 5,242,880 bytes while four threads append:
// each of their lines lands whole in daemon.log or daemon.log.1, and the new
// daemon writes into the new daemon.log.
TEST_F(LogRotationTest, LaunchRotatesWhileWritersAppend) {
  dirs_.install_reference_daemon();
  const std::string filler_line = std::string(99, 'x') + "\n";
  std::string filler;
  while (filler.size() <= 5'242'880) filler += filler_line;
  test::write_text(dirs_.data_dir / "daemon.log", filler);

  bool healthy = false;
  append_from_writers([&](const std::atomic<int>&) { healthy = ensure_daemon(); });
  ASSERT_TRUE(healthy) << log();
  ASSERT_TRUE(fs::exists(dirs_.data_dir / "daemon.log.1"));
  expect_every_line_once({dirs_.data_dir / "daemon.log", dirs_.data_dir / "daemon.log.1"});
  EXPECT_TRUE(test::eventually([&] { return log().find(kDaemonListening) != std::string::npos; }));
  EXPECT_EQ(test::read_text(dirs_.data_dir / "daemon.log.1").find(kDaemonListening),
            std::string::npos);
}

// Renames of daemon.log, back to back, while four threads append: no line is
// lost, doubled or torn across the files the renames leave.
TEST_F(LogRotationTest, RenamesWhileWritersAppendLoseNoLine) {
  std::vector<fs::path> files;
  int renames_while_writing = 0;
  append_from_writers([&](const std::atomic<int>& writing) {
    for (int n = 0; writing.load() > 0; ++n) {
      fs::path rotated = dirs_.data_dir / ("daemon.log." + std::to_string(n));
      std::error_code failed;
      fs::rename(dirs_.data_dir / "daemon.log", rotated, failed);
      if (failed) continue;
      files.push_back(rotated);
      renames_while_writing += writing.load() > 0;
      std::this_thread::sleep_for(200us);
    }
  });
  files.push_back(dirs_.data_dir / "daemon.log");
  EXPECT_GT(renames_while_writing, 0);
  expect_every_line_once(files);
}

}  // namespace
}  // namespace korvel::fault
