#include "fault/fault_env.h"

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

DaemonSampler::~DaemonSampler() {
  stop_ = true;
  thread_.join();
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

void FaultTest::start_watchdog() { watchdog_ = std::thread(run_watchdog); }

void FaultTest::stop_watchdog() {
  if (!watchdog_.joinable()) return;
  quitting = true;
  watchdog_.join();
}

bool FaultTest::settled() {
  if (!test::eventually([] { return !launching.load(); })) return false;
  std::this_thread::sleep_for(
      std::max<std::chrono::milliseconds>(200ms, 3 * timings().probe_period));
  return !launching.load();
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
      20s);
  return pid;
}

}  // namespace korvel::fault
