#include "fault/fault_env.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "daemon_client/probe.h"
#include "supervisor/launch.h"
#include "supervisor/timings.h"
#include "supervisor/watchdog.h"

namespace korvel::fault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Parses /proc/PID/stat: "pid (name) S ppid ...". The name may hold blanks
// and parentheses, so it ends at the last ')'.
bool read_stat(int pid, Child& child, int& parent) {
  std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) {
    return false;
  }
  child.pid = pid;
  child.name = stat.substr(open + 1, close - open - 1);
  child.state = stat[close + 2];
  parent = std::atoi(stat.c_str() + close + 4);
  return true;
}

int count_entries(const char* dir) {
  int n = 0;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) ++n;
  return n;
}

bool is_live_node(const Child& c) { return c.name == "node" && c.state != 'Z' && c.state != 'X'; }

}  // namespace

std::vector<Child> children() {
  std::vector<Child> found;
  const int self = ::getpid();
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    Child child;
    int parent = 0;
    if (read_stat(std::atoi(name.c_str()), child, parent) && parent == self) found.push_back(child);
  }
  return found;
}

std::vector<int> live_node_children() {
  std::vector<int> pids;
  for (const auto& c : children()) {
    if (is_live_node(c)) pids.push_back(c.pid);
  }
  return pids;
}

int zombie_children() {
  auto all = children();
  return static_cast<int>(
      std::count_if(all.begin(), all.end(), [](const Child& c) { return c.state == 'Z'; }));
}

bool process_exists(int pid) { return process_state(pid) != '\0'; }

char process_state(int pid) {
  Child child;
  int parent = 0;
  return read_stat(pid, child, parent) ? child.state : '\0';
}

Resources quiet_resources() {
  Resources least{1 << 30, 1 << 30};
  for (int i = 0; i < 12; ++i) {
    least.descriptors = std::min(least.descriptors, count_entries("/proc/self/fd"));
    least.threads = std::min(least.threads, count_entries("/proc/self/task"));
    std::this_thread::sleep_for(15ms);
  }
  return least;
}

DaemonSampler::DaemonSampler() : thread_([this] { run(); }) {}

DaemonSampler::~DaemonSampler() { stop(); }

void DaemonSampler::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string DaemonSampler::overlaps() const {
  std::lock_guard lock(lock_);
  std::string text;
  for (const auto& o : overlaps_) text += o + "\n";
  return text;
}

void DaemonSampler::run() {
  while (!stop_.load()) {
    auto alive = live_node_children();
    if (alive.size() > 1) {
      // One pass over /proc is not one instant: look again at just these
      // processes, so a daemon that ended during the pass is not counted.
      std::erase_if(alive, [](int pid) {
        char s = process_state(pid);
        return s == '\0' || s == 'Z' || s == 'X';
      });
      if (alive.size() > 1) {
        std::string pids;
        for (int pid : alive) pids += std::to_string(pid) + " ";
        std::lock_guard lock(lock_);
        overlaps_.push_back("live daemons at once: " + pids);
      }
    }
    int seen = static_cast<int>(alive.size());
    int most = most_alive_.load();
    while (seen > most && !most_alive_.compare_exchange_weak(most, seen)) {
    }
    std::this_thread::sleep_for(1ms);
  }
}

void FaultTest::TearDown() {
  stop_watchdog();
  SupervisionFixture::TearDown();
  // Whatever this case started is gone before the next one looks at /proc.
  test::eventually([] { return live_node_children().empty(); }, 5s);
}

void FaultTest::start_watchdog() {
  watchdog_tid_ = 0;
  watchdog_ = std::thread([this] {
    watchdog_tid_ = static_cast<int>(::gettid());
    run_watchdog();
  });
}

bool FaultTest::watchdog_sleeping() const {
  const int tid = watchdog_tid_.load();
  if (tid == 0) return false;
  // "NR args..." while the thread is in a system call: the watchdog's sleep
  // waits on a condition variable (a futex), its launch's polls in one of the
  // two sleeping calls; a probe waits in connect, poll or recv instead.
  const std::string call = test::read_text("/proc/self/task/" + std::to_string(tid) + "/syscall");
  const long number = std::atol(call.c_str());
  return call.find_first_not_of("0123456789") != 0 &&
         (number == SYS_futex || number == SYS_clock_nanosleep || number == SYS_nanosleep);
}

void FaultTest::stop_watchdog() {
  if (!watchdog_.joinable()) return;
  quitting = true;
  watchdog_.join();
}

bool FaultTest::settled() {
  // The first ensure_daemon either launches (and then sleeps only with the
  // launch flag set) or probes once without sleeping; a sleep seen with the
  // flag clear afterwards is the probe loop's.
  return test::eventually([this] { return watchdog_sleeping() && !launching.load(); }, 60s);
}

int FaultTest::wait_for_new_daemon(int previous) {
  int pid = 0;
  test::eventually(
      [&] {
        auto alive = live_node_children();
        if (alive.size() != 1 || alive[0] == previous) return false;
        if (probe_daemon_health() != DaemonHealth::Healthy) return false;
        pid = alive[0];
        return true;
      },
      60s);
  return pid;
}

}  // namespace korvel::fault
