// A fatal signal writes its line with async-signal-safe calls only (open,
// read, write, close, clock_gettime, sigaction), puts back the disposition
// that was there before and lets the same signal end the process.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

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
// Room for the handler on the main thread when its own stack is what ran out.
constexpr std::size_t kAltStackSize = 64 * 1024;

struct sigaction g_previous[kSignalCount];
// A heap copy of the path of daemon.log, never freed: a crash may read it at
// any moment.
std::atomic<const char*> g_log_path{nullptr};
std::atomic_flag g_writing = ATOMIC_FLAG_INIT;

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

void write_crash_line(const FatalSignal& signal, const siginfo_t* info, const void* context) {
  const char* log_path = g_log_path.load();
  if (log_path == nullptr) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  CrashLine line(now.tv_sec > 0 ? static_cast<std::uint64_t>(now.tv_sec) : 0);
  const std::uintptr_t address = instruction_address(info, context);
  line.text("korvel crashed: signal ").decimal(static_cast<unsigned>(signal.number));
  line.text(" (").text(signal.name).text(") at ").hex(address).text(" in ");
  describe_module(address, line);
  const std::string_view text = line.finish();
  const int log = open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (log < 0) return;
  // One write: the line stays whole among other appenders.
  ssize_t written = write(log, text.data(), text.size());
  (void)written;
  close(log);
}

void on_fatal_signal(int number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  std::size_t index = 0;
  while (index < kSignalCount && kFatalSignals[index].number != number) ++index;
  if (index == kSignalCount) return;
  // Only the first crash is written; a second thread's ends the process the same way.
  if (!g_writing.test_and_set()) write_crash_line(kFatalSignals[index], info, context);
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

}  // namespace

void install_crash_trace() {
  stack_t alternate{};
  alternate.ss_size = kAltStackSize;
  alternate.ss_sp =
      mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (alternate.ss_sp != MAP_FAILED) sigaltstack(&alternate, nullptr);
  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    sigaction(kFatalSignals[i].number, &action, &g_previous[i]);
  }
}

void set_crash_trace_dir(const std::filesystem::path& data_dir) {
  const std::string path = (data_dir / "daemon.log").string();
  char* copy = new char[path.size() + 1];
  std::memcpy(copy, path.c_str(), path.size() + 1);
  g_log_path.store(copy);
}

}  // namespace korvel::platform
