#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/crash_trace.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/files_posix.h"
#include "platform/process.h"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace korvel::platform {
namespace {

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool send_kill(int pidfd, pid_t pid) {
  if (pidfd >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0;
  return ::kill(pid, SIGKILL) == 0;
}

// Collects the exit of a child. Returns true once it is reaped (or cannot be
// waited for any more), false while it still runs and `block` is false.
bool reap(int pidfd, pid_t pid, bool block) {
  for (;;) {
    siginfo_t info{};
    int options = WEXITED | (block ? 0 : WNOHANG);
    int rc = pidfd >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                                   options)
                        : ::waitid(P_PID, static_cast<id_t>(pid), &info, options);
    if (rc != 0) {
      if (errno == EINTR) continue;
      return true;
    }
    return block || info.si_pid != 0;
  }
}

class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    posix_spawn_file_actions_init(&actions_);
    // A session of its own: signals meant for our process group never reach
    // the child, and the child outlives a terminal we may have come from.
    posix_spawnattr_setflags(&attributes_,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  posix_spawnattr_t* attributes() { return &attributes_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

  // Runs last in the child, after any dup2 onto 0-2: whatever a library of
  // ours left open without close-on-exec stays with us.
  void close_inherited() { posix_spawn_file_actions_addclosefrom_np(&actions_, 3); }

 private:
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

std::vector<char*> argv_of(std::vector<std::string>& storage) {
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

struct ProcessAccess {
  static Process make(int pidfd, pid_t pid) {
    return Process(pidfd, 0, static_cast<std::uint32_t>(pid));
  }
};

Process::Process(Process&& other) noexcept
    : handle_(other.handle_),
      thread_handle_(other.thread_handle_),
      pid_(other.pid_),
      reaped_(other.reaped_) {
  other.reaped_ = true;
  other.handle_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    thread_handle_ = other.thread_handle_;
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    other.reaped_ = true;
    other.handle_ = -1;
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() {
  int pidfd = static_cast<int>(handle_);
  pid_t pid = static_cast<pid_t>(pid_);
  handle_ = -1;
  if (!reaped_ && !reap(pidfd, pid, false)) {
    // Still running: let a quiet thread collect its exit so no zombie stays.
    std::thread([pidfd, pid] {
      const ThreadCrashStack crash_stack;
      reap(pidfd, pid, true);
      if (pidfd >= 0) ::close(pidfd);
    }).detach();
    reaped_ = true;
    return;
  }
  reaped_ = true;
  if (pidfd >= 0) ::close(pidfd);
}

bool Process::running() {
  if (reaped_) return false;
  if (reap(static_cast<int>(handle_), static_cast<pid_t>(pid_), false)) {
    reaped_ = true;
    return false;
  }
  return true;
}

void Process::kill() {
  if (!reaped_) send_kill(static_cast<int>(handle_), static_cast<pid_t>(pid_));
}

void Process::wait() {
  if (reaped_) return;
  reap(static_cast<int>(handle_), static_cast<pid_t>(pid_), true);
  reaped_ = true;
}

SpawnResult spawn_process(const SpawnRequest& request) {
  SpawnAttributes spawn;

  int output_fd = -1;
  if (request.output_file) {
    output_fd = open_for_appending(*request.output_file);
    if (output_fd >= 0) {
      posix_spawn_file_actions_adddup2(spawn.actions(), output_fd, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(spawn.actions(), output_fd, STDERR_FILENO);
    }
  }
  if (request.working_dir) {
    posix_spawn_file_actions_addchdir_np(spawn.actions(), request.working_dir->c_str());
  }
  spawn.close_inherited();

  std::vector<std::string> args{request.program.string()};
  for (const auto& a : request.arguments) args.push_back(a.string());
  auto argv = argv_of(args);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (request.extra_env) {
    const std::string prefix = request.extra_env->first + "=";
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) envp.push_back(*e);
    }
    env_storage.push_back(prefix + request.extra_env->second.string());
    envp.push_back(env_storage.back().data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = 0;
  int rc = posix_spawn(&pid, request.program.c_str(), spawn.actions(), spawn.attributes(),
                       argv.data(), env);
  if (output_fd >= 0) ::close(output_fd);
  if (rc != 0) return {std::nullopt, os_error_text(rc)};
  return {ProcessAccess::make(open_pidfd(pid), pid), {}};
}

namespace {

// The name of a process's executable. After an upgrade replaced the file the
// link reads "/usr/bin/node (deleted)": still the runtime it was started as.
std::string executable_name(const std::filesystem::path& proc) {
  std::error_code error;
  std::string name = std::filesystem::read_symlink(proc / "exe", error).filename().string();
  if (error) return {};
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  return name;
}

// Whether an argument after the program names a file called daemon.mjs.
bool runs_daemon_script(const std::filesystem::path& proc) {
  auto cmdline = read_file(proc / "cmdline");
  if (!cmdline) return false;
  std::string_view rest = *cmdline;
  bool program = true;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view argument = rest.substr(0, end);
    if (!program && std::filesystem::path(argument).filename() == "daemon.mjs") return true;
    program = false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// An ended process that its parent has not collected yet: nothing is left
// to kill, and /proc no longer shows what it ran.
bool is_zombie(const std::filesystem::path& proc) {
  auto stat = read_file(proc / "stat");
  if (!stat) return false;
  const auto close = stat->rfind(')');
  return close != std::string::npos && stat->compare(close, 4, ") Z ") == 0;
}

}  // namespace

std::optional<std::string> kill_node_process(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return "not a process id";
  // Pin the process first so the checks and the signal are about one process:
  // if it ends and its number is reused meanwhile, the signal goes nowhere.
  int pidfd = open_pidfd(static_cast<pid_t>(pid));
  if (pidfd < 0) return std::nullopt;
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::optional<std::string> refusal;
  struct stat owner {};
  const std::string name = executable_name(proc);
  if (is_zombie(proc)) {
    // Already ended.
  } else if (::stat(proc.c_str(), &owner) != 0 || owner.st_uid != ::getuid()) {
    refusal = "it belongs to another user";
  } else if (name != "node" && name != "nodejs") {
    refusal = "it is not Node.js" + (name.empty() ? std::string() : " (" + name + ")");
  } else if (!runs_daemon_script(proc)) {
    refusal = "it is Node.js, but not running daemon.mjs";
  } else {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  }
  ::close(pidfd);
  return refusal;
}

bool start_detached(const std::string& program, const std::vector<std::string>& arguments) {
  SpawnAttributes spawn;
  spawn.close_inherited();
  std::vector<std::string> args{program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  auto argv = argv_of(args);
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), spawn.actions(), spawn.attributes(), argv.data(),
                   environ) != 0) {
    return false;
  }
  std::thread([pid] {
    const ThreadCrashStack crash_stack;
    reap(-1, pid, true);
  }).detach();
  return true;
}

}  // namespace korvel::platform
