#include "support/test_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "supervisor/app_paths.h"

namespace korvel::test {

TestDirs::TestDirs() {
  std::string pattern = (fs::temp_directory_path() / "korvel-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so it needs this writable string with the X's at its
  // end.
  root = ::mkdtemp(pattern.data());
  home = root / "home";
  data_dir = root / "data" / "Loomstead";
  daemon_dir = root / "daemon";
  fs::create_directories(home);
  fs::create_directories(data_dir);
  fs::create_directories(daemon_dir);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
}

TestDirs::~TestDirs() {
  // With an error_code, a failed removal does not throw out of the destructor.
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

void TestDirs::use(bool with_daemon_dir) const {
  AppPaths paths;
  paths.data_dir = data_dir;
  if (with_daemon_dir) paths.daemon_dir = daemon_dir;
  set_app_paths_for_testing(paths);
}

void TestDirs::write_port(std::uint16_t port) const {
  write_text(data_dir / "config.json", "{\"port\": " + std::to_string(port) + "}\n");
}

void TestDirs::install_daemon(const fs::path& script) const {
  // create_symlink fails on a name that exists, so a link from an earlier install goes first.
  fs::remove(daemon_dir / "node");
  fs::create_symlink(KORVEL_TEST_NODE, daemon_dir / "node");
  fs::copy_file(script, daemon_dir / "daemon.mjs", fs::copy_options::overwrite_existing);
}

void TestDirs::install_reference_daemon() const { install_daemon(KORVEL_TEST_DAEMON_SCRIPT); }

std::string TestDirs::log() const { return read_text(data_dir / "daemon.log"); }

namespace {

// Binds the abstract socket that claims `port` for this process; the claim
// goes with the process. False when another test holds it.
bool claim_port(std::uint16_t port) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // nothing to coordinate with; take the port as it is
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string name = "korvel-test-port-" + std::to_string(port);
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The whole address, NUL-padded: the form Node.js gives an abstract name,
  // so the daemon tests' claims and these meet.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // held open on purpose until the process ends
}

}  // namespace

// The kernel may hand a just-closed port out again at once, so two tests run
// together, or two test runs on one machine, could give one port to two
// daemons. Each pick is claimed under a name the other tests' picks respect
// (the end-to-end tests' helper claims the same names).
std::uint16_t free_port() {
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    std::uint16_t port = ntohs(address.sin_port);
    if (claim_port(port)) return port;
  }
}

bool wait_until_port_is_free(std::uint16_t port, std::chrono::milliseconds limit) {
  return eventually(
      [port] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // SO_REUSEADDR lets bind pass over old connections in TIME_WAIT, while on Linux a socket
        // still listening makes it fail.
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return free;
      },
      limit);
}

fs::path fixture(const std::string& name) { return fs::path(KORVEL_TEST_FIXTURES) / name; }

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

namespace {

struct ProcStat {
  bool zombie = false;
  int parent = 0;
};

// The state and parent of the process /proc/`entry` names; nothing once it is gone.
std::optional<ProcStat> proc_stat(const fs::path& entry) {
  const std::string stat = read_text(entry / "stat");
  // After the command name in parentheses: " <state> <parent pid> ...".
  const auto close = stat.rfind(')');
  // In "7 (node) S 12" the parenthesis is at 7, the state at 9 and the parent at 11. Searching
  // from the end matters because a command name may itself hold a ')'.
  if (close == std::string::npos || stat.size() < close + 5) return std::nullopt;
  return ProcStat{stat[close + 2] == 'Z', std::atoi(stat.c_str() + close + 4)};
}

}  // namespace

int count_node_processes_in(const fs::path& script_dir) {
  const std::string script = (script_dir / "daemon.mjs").string();
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    if (read_text(entry.path() / "cmdline").find(script) != std::string::npos) {
      ++n;
      continue;
    }
    // A zombie has no command line left; count our own unreaped children.
    const auto stat = proc_stat(entry.path());
    if (stat && stat->zombie && stat->parent == ::getpid()) ++n;
  }
  return n;
}

int count_children(const std::string& except) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto stat = proc_stat(entry.path());
    if (!stat || stat->parent != ::getpid()) continue;
    // An ended child that is not reaped has an empty command line, so `except` no longer matches
    // it and it counts.
    if (!except.empty() && read_text(entry.path() / "cmdline").find(except) != std::string::npos) {
      continue;
    }
    ++n;
  }
  return n;
}

}  // namespace korvel::test

#include <signal.h>

#include "platform/process.h"

namespace korvel::test {

void kill_processes_in(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string cmdline = read_text(entry.path() / "cmdline");
    if (cmdline.find(dir.string()) == std::string::npos) continue;
    // Names such as "self" give 0, which must not reach kill: pid 0 would signal the test's whole
    // process group.
    int pid = std::atoi(entry.path().filename().c_str());
    if (pid > 0 && pid != ::getpid()) ::kill(pid, SIGKILL);
  }
}

int start_node(const TestDirs& dirs, const fs::path& script) {
  platform::SpawnRequest request;
  request.program = KORVEL_TEST_NODE;
  // Running a copy below the root puts the root on the command line, which is how
  // kill_processes_in finds this process.
  fs::copy_file(script, dirs.root / script.filename(), fs::copy_options::overwrite_existing);
  request.arguments = {dirs.root / script.filename()};
  request.extra_env = {"LOOMSTEAD_HOME", dirs.data_dir};
  request.output_file = dirs.data_dir / "fixture.log";
  auto started = platform::spawn_process(request);
  if (!started.process) return -1;
  int pid = static_cast<int>(started.process->pid());
  // Dropping the record leaves the process running; its exit is still reaped.
  return pid;
}

}  // namespace korvel::test
