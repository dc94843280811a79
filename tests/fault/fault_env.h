// What the fault-injection cases share: a look at this process's children and
// resources through /proc, a sampler that watches for two daemons at once,
// and a fixture that runs the real supervision code with short intervals.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/supervision_fixture.h"
#include "support/test_env.h"

namespace korvel::fault {

struct Child {
  int pid = 0;
  char state = '?';  // the state letter of /proc/PID/stat: R, S, T, Z, ...
  std::string name;  // the command name, e.g. "node"
};

// The direct children of this process, read from /proc.
std::vector<Child> children();
// Children running Node.js that have not ended (zombies excluded).
std::vector<int> live_node_children();
int zombie_children();
bool process_exists(int pid);
char process_state(int pid);  // '\0' when it is gone

// Descriptors and threads of this process, each the least of a few samples
// taken over a short while, so a probe's socket in flight is not counted.
struct Resources {
  int descriptors = 0;
  int threads = 0;
};
Resources quiet_resources();

// Scans /proc every millisecond on a thread of its own and remembers whether
// two live Node.js children were ever seen at the same moment.
class DaemonSampler {
 public:
  DaemonSampler();
  ~DaemonSampler();
  DaemonSampler(const DaemonSampler&) = delete;
  DaemonSampler& operator=(const DaemonSampler&) = delete;

  int most_alive() const { return most_alive_.load(); }
  std::string overlaps() const;
  // Ends the sampling; its pass over /proc holds descriptors of this process.
  void stop();

 private:
  void run();

  std::atomic<bool> stop_{false};
  std::atomic<int> most_alive_{0};
  mutable std::mutex lock_;
  std::vector<std::string> overlaps_;  // guarded by lock_
  std::thread thread_;
};

// A supervision test that may also run the watchdog on a thread of its own.
class FaultTest : public test::SupervisionFixture {
 protected:
  void TearDown() override;

  void start_watchdog();
  void stop_watchdog();
  // Waits until a probe proves a daemon healthy and exactly one live daemon
  // child other than `previous` runs; returns its pid, or 0 on timeout.
  int wait_for_new_daemon(int previous = 0);
  // Waits until the watchdog has left its first ensure_daemon for its probe
  // loop: its thread is seen asleep with no launch under way.
  bool settled();
  // Whether the watchdog's thread is in a sleep right now.
  bool watchdog_sleeping() const;

  std::thread watchdog_;
  std::atomic<int> watchdog_tid_{0};
};

}  // namespace korvel::fault
