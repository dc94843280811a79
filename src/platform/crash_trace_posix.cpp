// A fatal signal writes its line with async-signal-safe calls only (open,
// fstat, read, write, close, clock_gettime, nanosleep, sigaction), puts back
// the disposition that was there before and lets the same signal end the
// process. Nothing the handler reads lives on the heap.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/crash_line.h"
#include "platform/crash_trace.h"

namespace korvel::platform {
namespace {

struct FatalSignal {
  int number;
  const char* name;
};
constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"},
    {SIGABRT, "SIGABRT"}, {SIGTRAP, "SIGTRAP"}, {SIGSYS, "SIGSYS"},
};
constexpr std::size_t kSignalCount = sizeof kFatalSignals / sizeof kFatalSignals[0];
// Room for the handler when the thread's own stack is what ran out: its
// buffers take some 10 KiB.
constexpr std::size_t kAltStackSize = 64 * 1024;
// How long a second crashing thread waits for the first one's line before
// it ends the process anyway.
constexpr int kWaitForLineMs = 3000;
constexpr int kWaitStepMs = 10;

struct sigaction g_previous[kSignalCount];

// The path of daemon.log, set when the data directory is known. A crash
// while it is being changed leaves no line rather than half a path.
char g_log_path[PATH_MAX];
std::atomic<bool> g_log_path_ready{false};

// Which crash writes: the first; the others wait until its line is down.
enum LineState : int { kNoCrash, kWriting, kWritten };
std::atomic<int> g_line_state{kNoCrash};

std::uintptr_t instruction_address(const siginfo_t* info, const void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  if (uc != nullptr) return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  if (uc != nullptr) return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
#endif
  return reinterpret_cast<std::uintptr_t>(info->si_addr);
}

std::uint64_t hex_value(const char*& at, const char* end) {
  std::uint64_t value = 0;
  for (; at < end; ++at) {
    const char c = *at;
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) break;
    value = value << 4 | static_cast<unsigned>(digit);
  }
  return value;
}

void skip_field(const char*& at, const char* end) {
  while (at < end && *at == ' ') ++at;
  while (at < end && *at != ' ') ++at;
}

// One line of /proc/self/maps ("start-end perms offset dev inode path"):
// appends "path+0xoffset" when it maps `address`.
bool describe_mapping(const char* line, const char* end, std::uintptr_t address, CrashLine& out) {
  const char* at = line;
  const std::uint64_t start = hex_value(at, end);
  if (at == end || *at++ != '-') return false;
  const std::uint64_t stop = hex_value(at, end);
  if (address < start || address >= stop) return false;
  // Past the permissions to the file offset; past the device and the inode
  // to the path, if the mapping has one.
  skip_field(at, end);
  while (at < end && *at == ' ') ++at;
  const std::uint64_t offset = hex_value(at, end);
  skip_field(at, end);
  skip_field(at, end);
  while (at < end && *at == ' ') ++at;
  out.text(at < end ? std::string_view(at, static_cast<std::size_t>(end - at))
                    : std::string_view("an anonymous mapping"));
  out.text("+").hex(address - start + offset);
  return true;
}

// The module that holds `address`, from /proc/self/maps read piece by piece.
void describe_module(std::uintptr_t address, CrashLine& out) {
  const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  bool found = false;
  if (maps >= 0) {
    char buffer[8192];
    std::size_t kept = 0;
    for (;;) {
      const ssize_t got = read(maps, buffer + kept, sizeof buffer - kept);
      if (got <= 0) break;
      const char* end = buffer + kept + got;
      const char* line = buffer;
      for (const char* at = line; at < end; ++at) {
        if (*at != '\n') continue;
        if (!found) found = describe_mapping(line, at, address, out);
        line = at + 1;
      }
      kept = static_cast<std::size_t>(end - line);
      // A line longer than the buffer is dropped.
      if (kept == sizeof buffer) kept = 0;
      std::memmove(buffer, line, kept);
      if (found) break;
    }
    close(maps);
  }
  if (!found) out.text("an unknown module");
}

// Only a regular file gets the line: opening a FIFO must not wait for a
// reader, a symbolic link put in the log's place is not followed, and a
// directory or a device is left alone.
int open_log(const char* path) {
  const int log = open(
      path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (log < 0) return -1;
  struct stat status {};
  if (fstat(log, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(log);
    return -1;
  }
  return log;
}

void write_crash_line(const FatalSignal& signal, const siginfo_t* info, const void* context) {
  if (!g_log_path_ready.load()) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  CrashLine line(now.tv_sec > 0 ? static_cast<std::uint64_t>(now.tv_sec) : 0);
  const std::uintptr_t address = instruction_address(info, context);
  line.text("korvel crashed: signal ").decimal(static_cast<unsigned>(signal.number));
  line.text(" (").text(signal.name).text(") at ").hex(address).text(" in ");
  describe_module(address, line);
  const std::string_view text = line.finish();
  const int log = open_log(g_log_path);
  if (log < 0) return;
  // One write: the line stays whole among other appenders.
  ssize_t written = write(log, text.data(), text.size());
  (void)written;
  close(log);
}

void wait_for_first_line() {
  const timespec step{0, kWaitStepMs * 1'000'000L};
  for (int waited = 0; waited < kWaitForLineMs && g_line_state.load() == kWriting;
       waited += kWaitStepMs) {
    nanosleep(&step, nullptr);
  }
}

void on_fatal_signal(int number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  std::size_t index = 0;
  while (index < kSignalCount && kFatalSignals[index].number != number) ++index;
  if (index == kSignalCount) return;
  // The first crash writes its line. Another thread that crashes meanwhile
  // waits for it: ending the process now would cut the line off.
  int expected = kNoCrash;
  if (g_line_state.compare_exchange_strong(expected, kWriting)) {
    write_crash_line(kFatalSignals[index], info, context);
    g_line_state.store(kWritten);
  } else {
    wait_for_first_line();
  }
  sigaction(number, &g_previous[index], nullptr);
  // A fault comes back by itself when the instruction runs again; a signal
  // that was sent (raise, abort, kill), a trap and a refused system call,
  // which resume after the instruction, are sent again and arrive once this
  // handler returns.
  const bool comes_back =
      info != nullptr && info->si_code > 0 && number != SIGTRAP && number != SIGSYS;
  if (!comes_back) {
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), number);
  }
  errno = saved_errno;
}

std::size_t alt_stack_size() {
  return std::max<std::size_t>(kAltStackSize, static_cast<std::size_t>(sysconf(_SC_SIGSTKSZ)));
}

std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// An alternate stack with an inaccessible page below it, so a handler that
// overruns it faults instead of writing over whatever lies there.
void* map_alt_stack() {
  const std::size_t guard = page_size();
  void* memory = mmap(nullptr, guard + alt_stack_size(), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  mprotect(memory, guard, PROT_NONE);
  stack_t alternate{};
  alternate.ss_sp = static_cast<char*>(memory) + guard;
  alternate.ss_size = alt_stack_size();
  if (sigaltstack(&alternate, nullptr) != 0) {
    munmap(memory, guard + alt_stack_size());
    return nullptr;
  }
  return memory;
}

}  // namespace

ThreadCrashStack::ThreadCrashStack() : memory_(map_alt_stack()) {}

ThreadCrashStack::~ThreadCrashStack() {
  if (memory_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  sigaltstack(&off, nullptr);
  munmap(memory_, page_size() + alt_stack_size());
}

void install_crash_trace() {
  // The main thread keeps its stack for the life of the process.
  map_alt_stack();
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  // Not SA_RESETHAND: the same signal on a second thread must reach the
  // handler too, to wait for the first one's line. The handler puts the
  // previous disposition back itself; a fault inside it, with the fatal
  // signals blocked, ends the process at once.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const auto& fatal : kFatalSignals) sigaddset(&action.sa_mask, fatal.number);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    sigaction(kFatalSignals[i].number, &action, &g_previous[i]);
  }
}

void set_crash_trace_dir(const std::filesystem::path& data_dir) {
  const std::string path = (data_dir / "daemon.log").string();
  g_log_path_ready.store(false);
  if (path.size() >= sizeof g_log_path) return;
  std::memcpy(g_log_path, path.c_str(), path.size() + 1);
  g_log_path_ready.store(true);
}

void set_crash_write_limit_for_testing(std::chrono::milliseconds) {}

}  // namespace korvel::platform
