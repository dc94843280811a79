// An unhandled exception on any thread is written down by a thread made for
// it at start (the crashed one may have no stack left, or hold a lock), then
// left to Windows as if no filter were there: the filter answers
// EXCEPTION_CONTINUE_SEARCH, so Windows Error Reporting still sees the crash.
#include <windows.h>

#include "platform/crash_trace.h"
// windows.h first: the other system headers rely on its types.
#include <dbghelp.h>

#include <atomic>
#include <cwchar>
#include <string>

#include "platform/clock.h"
#include "platform/crash_line.h"

namespace korvel::platform {
namespace {

constexpr SIZE_T kWriterStackSize = 256 * 1024;
// However long the writer takes (a dump of a large process, a hung disk),
// the process ends after this.
constexpr DWORD kWriteLimitMs = 30'000;
constexpr int kKeptDumps = 3;
constexpr int kMaxDumpsSeen = 64;
constexpr std::size_t kNameLength = 64;
constexpr const wchar_t* kDumpPattern = L"korvel-crash-*.dmp";

// A heap copy of the data directory, never freed: a crash may read it at any
// moment.
std::atomic<const wchar_t*> g_dir{nullptr};
HANDLE g_crashed = nullptr;
HANDLE g_written = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
std::atomic_flag g_taken = ATOMIC_FLAG_INIT;
// Set by the crashed thread before it wakes the writer.
EXCEPTION_POINTERS* g_exception = nullptr;
DWORD g_crashed_thread = 0;

void append_utf8(CrashLine& line, const wchar_t* text) {
  char utf8[1024];
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
  if (length > 1) line.text(std::string_view(utf8, static_cast<std::size_t>(length - 1)));
}

void describe_module(const void* address, CrashLine& line) {
  HMODULE module = nullptr;
  wchar_t path[MAX_PATH * 2];
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module) ||
      GetModuleFileNameW(module, path, MAX_PATH * 2) == 0) {
    line.text("an unknown module");
    return;
  }
  append_utf8(line, path);
  line.text("+").hex(reinterpret_cast<std::uintptr_t>(address) -
                     reinterpret_cast<std::uintptr_t>(module));
}

bool write_dump(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  MINIDUMP_EXCEPTION_INFORMATION exception{g_crashed_thread, g_exception, FALSE};
  const BOOL written = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file,
                                         MiniDumpNormal, &exception, nullptr, nullptr);
  CloseHandle(file);
  if (!written) DeleteFileW(path.c_str());
  return written != FALSE;
}

void append_to_log(const std::wstring& dir, std::string_view text) {
  HANDLE log = CreateFileW((dir + L"\\daemon.log").c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(log, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(log);
}

// The names carry the time in a fixed width, so their order is their age.
void remove_old_dumps(const std::wstring& dir) {
  wchar_t names[kMaxDumpsSeen][kNameLength];
  int count = 0;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((dir + L"\\" + kDumpPattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (count == kMaxDumpsSeen || std::wcslen(found.cFileName) >= kNameLength) continue;
    int at = count++;
    for (; at > 0 && std::wcscmp(names[at - 1], found.cFileName) > 0; --at) {
      std::wcscpy(names[at], names[at - 1]);
    }
    std::wcscpy(names[at], found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  for (int i = 0; i + kKeptDumps < count; ++i) DeleteFileW((dir + L"\\" + names[i]).c_str());
}

void write_trace() {
  const wchar_t* dir_text = g_dir.load();
  if (dir_text == nullptr) return;
  const std::wstring dir = dir_text;
  SYSTEMTIME now{};
  GetSystemTime(&now);
  wchar_t name[kNameLength];
  swprintf(name, kNameLength, L"korvel-crash-%04u%02u%02uT%02u%02u%02uZ.dmp", now.wYear, now.wMonth,
           now.wDay, now.wHour, now.wMinute, now.wSecond);
  const bool dumped = write_dump(dir + L"\\" + name);
  const DWORD dump_error = dumped ? 0 : GetLastError();

  const EXCEPTION_RECORD* record = g_exception->ExceptionRecord;
  CrashLine line(wall_clock_unix_seconds());
  line.text("korvel.exe crashed: exception ").hex(record->ExceptionCode);
  line.text(" at ").hex(reinterpret_cast<std::uintptr_t>(record->ExceptionAddress)).text(" in ");
  describe_module(record->ExceptionAddress, line);
  if (dumped) {
    line.text("; minidump ");
    append_utf8(line, name);
  } else {
    line.text("; no minidump (os error ").decimal(dump_error).text(")");
  }
  append_to_log(dir, line.finish());
  remove_old_dumps(dir);
}

DWORD WINAPI crash_writer(void*) {
  WaitForSingleObject(g_crashed, INFINITE);
  write_trace();
  SetEvent(g_written);
  return 0;
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* pointers) {
  // The filter that was there first (the C runtime's, for signal()) decides
  // about what is its own; only what it leaves is a crash.
  if (g_previous_filter != nullptr) {
    const LONG verdict = g_previous_filter(pointers);
    if (verdict != EXCEPTION_CONTINUE_SEARCH) return verdict;
  }
  // The first crash is written; one on another thread meanwhile goes on as usual.
  if (!g_taken.test_and_set()) {
    g_exception = pointers;
    g_crashed_thread = GetCurrentThreadId();
    SetEvent(g_crashed);
    WaitForSingleObject(g_written, kWriteLimitMs);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void install_crash_trace() {
  g_crashed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_written = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_crashed == nullptr || g_written == nullptr) return;
  HANDLE writer = CreateThread(nullptr, kWriterStackSize, crash_writer, nullptr,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (writer == nullptr) return;
  CloseHandle(writer);
  g_previous_filter = SetUnhandledExceptionFilter(on_unhandled_exception);
}

void set_crash_trace_dir(const std::filesystem::path& data_dir) {
  const std::wstring& dir = data_dir.native();
  auto* copy = new wchar_t[dir.size() + 1];
  std::wmemcpy(copy, dir.c_str(), dir.size() + 1);
  g_dir.store(copy);
}

// The trace is written on a thread of its own, with a stack made for it.
ThreadCrashStack::ThreadCrashStack() = default;
ThreadCrashStack::~ThreadCrashStack() = default;

}  // namespace korvel::platform
