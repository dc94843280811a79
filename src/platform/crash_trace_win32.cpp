// Every way the process can crash is written down by a thread made for it at
// start (the crashed one may have no stack left, or hold a lock): an
// unhandled exception, abort(), std::terminate (an escaping C++ exception
// ends there, in whichever module threw it, and then in abort()) and an
// invalid parameter reported by the C runtime. Fail-fast is the one way
// out that leaves no trace: Windows ends the process without running any
// handler of ours. Afterwards the crash goes on as if no handler were there:
// the exception filter answers EXCEPTION_CONTINUE_SEARCH, so Windows Error
// Reporting still sees it, abort() still ends with status 3.
//
// Nothing is allocated once a crash happened: the paths, the dump's name and
// every buffer are ready beforehand, and daemon.log is opened through the
// native call that takes a prepared path, so a crash that holds the heap's
// lock still leaves its line. The minidump, which may need the heap, comes
// after the line.
#include <windows.h>

#include "platform/crash_trace.h"
// windows.h first: the other system headers rely on its types.
#include <dbghelp.h>
#include <signal.h>
#include <stdlib.h>
#include <winternl.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <exception>

#include "platform/clock.h"
#include "platform/crash_line.h"

namespace korvel::platform {
namespace {

constexpr SIZE_T kWriterStackSize = 256 * 1024;
constexpr int kKeptDumps = 3;
constexpr int kMaxDumpsSeen = 64;
constexpr std::size_t kNameLength = 64;
constexpr std::size_t kMaxPath = 32768;
constexpr wchar_t kDumpPrefix[] = L"korvel-crash-";
constexpr wchar_t kDumpPattern[] = L"korvel-crash-*.dmp";
// What a crash that raised no exception is reported as: abort() and
// std::terminate as Windows reports a program that asked to end abnormally,
// an invalid parameter as the C runtime itself reports one.
constexpr DWORD kAbnormalEnd = 0x40000015;       // STATUS_FATAL_APP_EXIT
constexpr DWORD kInvalidParameter = 0xC0000417;  // STATUS_INVALID_CRUNTIME_PARAMETER

using NtCreateFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                        PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);

// Set when the data directory is known; read by the writer only. A crash
// while they change leaves no trace rather than half a path.
struct TracePaths {
  wchar_t dir[kMaxPath];
  // "<dir>\korvel-crash-*.dmp"
  wchar_t dump_pattern[kMaxPath];
  // "<dir>\" and room for the dump's name at dump_name
  wchar_t dump_path[kMaxPath];
  std::size_t dump_name = 0;
  // daemon.log as the native call takes it: "\??\<dir>\daemon.log"
  wchar_t log_nt_path[kMaxPath];
  UNICODE_STRING log_name{};
};
TracePaths g_paths;
std::atomic<bool> g_paths_ready{false};
// However long the writer takes (a dump of a large process, a hung disk),
// the process ends after this.
std::atomic<DWORD> g_write_limit_ms{30'000};
NtCreateFileFn g_nt_create_file = nullptr;

HANDLE g_crashed = nullptr;
HANDLE g_written = nullptr;
DWORD g_writer_thread = 0;
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
std::terminate_handler g_previous_terminate = nullptr;
std::atomic_flag g_taken = ATOMIC_FLAG_INIT;
// Set by the crashed thread before it wakes the writer.
EXCEPTION_POINTERS* g_exception = nullptr;
DWORD g_crashed_thread = 0;
// The exception made up for a crash that raised none.
EXCEPTION_RECORD g_made_record;
CONTEXT g_made_context;
EXCEPTION_POINTERS g_made_pointers{&g_made_record, &g_made_context};

char g_module_utf8[1024];
wchar_t g_module_path[MAX_PATH * 2];
wchar_t g_found_names[kMaxDumpsSeen][kNameLength];

void append_utf8(CrashLine& line, const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, g_module_utf8, sizeof g_module_utf8,
                                         nullptr, nullptr);
  if (length > 1) line.text(std::string_view(g_module_utf8, static_cast<std::size_t>(length - 1)));
}

void describe_module(const void* address, CrashLine& line) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module) ||
      GetModuleFileNameW(module, g_module_path, MAX_PATH * 2) == 0) {
    line.text("an unknown module");
    return;
  }
  append_utf8(line, g_module_path);
  line.text("+").hex(reinterpret_cast<std::uintptr_t>(address) -
                     reinterpret_cast<std::uintptr_t>(module));
}

bool copy(wchar_t* to, std::size_t& at, const wchar_t* text) {
  const std::size_t length = std::wcslen(text);
  if (at + length >= kMaxPath) return false;
  std::wmemcpy(to + at, text, length + 1);
  at += length;
  return true;
}

void put_digits(wchar_t*& at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i, value /= 10) at[i] = static_cast<wchar_t>(L'0' + value % 10);
  at += width;
}

// "korvel-crash-20261215T024904Z.dmp" into the dump's path, by hand: no
// formatting function that might allocate.
void name_dump(const SYSTEMTIME& now) {
  wchar_t* at = g_paths.dump_path + g_paths.dump_name;
  std::wmemcpy(at, kDumpPrefix, std::wcslen(kDumpPrefix));
  at += std::wcslen(kDumpPrefix);
  put_digits(at, now.wYear, 4);
  put_digits(at, now.wMonth, 2);
  put_digits(at, now.wDay, 2);
  *at++ = L'T';
  put_digits(at, now.wHour, 2);
  put_digits(at, now.wMinute, 2);
  put_digits(at, now.wSecond, 2);
  std::wmemcpy(at, L"Z.dmp", 6);
}

void append_to_log(std::string_view text) {
  if (g_nt_create_file == nullptr) return;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &g_paths.log_name, OBJ_CASE_INSENSITIVE, nullptr,
                             nullptr);
  IO_STATUS_BLOCK status{};
  HANDLE log = nullptr;
  // Appending only, shared as the other writers share it, and never a
  // directory in the log's place, nor a link: one is opened as itself and
  // left alone.
  if (!NT_SUCCESS(g_nt_create_file(
          &log, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &status,
          nullptr, FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
          FILE_OPEN_IF,
          FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT,
          nullptr, 0))) {
    return;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(log) == FILE_TYPE_DISK && GetFileInformationByHandle(log, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    DWORD written = 0;
    WriteFile(log, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  CloseHandle(log);
}

// The dump keeps what a debugger needs to show where every thread was: the
// threads' stacks and registers and the list of modules. Memory beyond that
// (module data, thread-local data, anything a stack points to) is left out:
// it may hold the viewer token or a login code.
BOOL CALLBACK keep_stacks_and_modules(PVOID, const PMINIDUMP_CALLBACK_INPUT input,
                                      PMINIDUMP_CALLBACK_OUTPUT output) {
  switch (input->CallbackType) {
    case IncludeThreadCallback:
    case IncludeModuleCallback:
      return TRUE;
    case ThreadCallback:
    case ThreadExCallback:
      output->ThreadWriteFlags &=
          ThreadWriteThread | ThreadWriteStack | ThreadWriteContext | ThreadWriteInstructionWindow;
      return TRUE;
    case ModuleCallback:
      output->ModuleWriteFlags &= ModuleWriteModule | ModuleWriteMiscRecord | ModuleWriteCvRecord;
      return TRUE;
    default:
      // No further memory, no memory region, no cancelling.
      return FALSE;
  }
}

void set_delete_on_close(HANDLE file, bool remove) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove;
  SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

// The dump goes away with its handle until it is whole: a process that ends
// while it is written (the write limit, a second fault) leaves none.
DWORD write_dump() {
  HANDLE file = CreateFileW(g_paths.dump_path, GENERIC_WRITE | DELETE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  set_delete_on_close(file, true);
  MINIDUMP_EXCEPTION_INFORMATION exception{g_crashed_thread, g_exception, FALSE};
  MINIDUMP_CALLBACK_INFORMATION callback{keep_stacks_and_modules, nullptr};
  const BOOL written = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file,
                                         MiniDumpNormal, &exception, nullptr, &callback);
  const DWORD error = written ? 0 : GetLastError();
  if (written) set_delete_on_close(file, false);
  CloseHandle(file);
  return written ? 0 : (error != 0 ? error : ERROR_WRITE_FAULT);
}

// The names carry the time in a fixed width, so their order is their age.
void remove_old_dumps() {
  int count = 0;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(g_paths.dump_pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    if (count == kMaxDumpsSeen || std::wcslen(found.cFileName) >= kNameLength) continue;
    int at = count++;
    for (; at > 0 && std::wcscmp(g_found_names[at - 1], found.cFileName) > 0; --at) {
      std::wcscpy(g_found_names[at], g_found_names[at - 1]);
    }
    std::wcscpy(g_found_names[at], found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  for (int i = 0; i + kKeptDumps < count; ++i) {
    std::size_t at = g_paths.dump_name;
    if (copy(g_paths.dump_path, at, g_found_names[i])) DeleteFileW(g_paths.dump_path);
  }
}

void write_trace() {
  if (!g_paths_ready.load()) return;
  SYSTEMTIME now{};
  GetSystemTime(&now);
  name_dump(now);
  const wchar_t* name = g_paths.dump_path + g_paths.dump_name;

  const EXCEPTION_RECORD* record = g_exception->ExceptionRecord;
  CrashLine line(wall_clock_unix_seconds());
  line.text("korvel.exe crashed: exception ").hex(record->ExceptionCode);
  line.text(" at ").hex(reinterpret_cast<std::uintptr_t>(record->ExceptionAddress)).text(" in ");
  describe_module(record->ExceptionAddress, line);
  line.text("; minidump ");
  append_utf8(line, name);
  append_to_log(line.finish());

  const DWORD dump_error = write_dump();
  if (dump_error != 0) {
    CrashLine failed(wall_clock_unix_seconds());
    failed.text("korvel.exe crashed: minidump ");
    append_utf8(failed, name);
    failed.text(" not written (os error ").decimal(dump_error).text(")");
    append_to_log(failed.finish());
  }
  remove_old_dumps();
}

DWORD WINAPI crash_writer(void*) {
  WaitForSingleObject(g_crashed, INFINITE);
  write_trace();
  SetEvent(g_written);
  return 0;
}

bool on_writer_thread() { return GetCurrentThreadId() == g_writer_thread; }

// Wakes the writer for this crash and waits for its trace.
void hand_to_writer(EXCEPTION_POINTERS* pointers) {
  g_exception = pointers;
  g_crashed_thread = GetCurrentThreadId();
  SetEvent(g_crashed);
  WaitForSingleObject(g_written, g_write_limit_ms.load());
}

// Only the first crash is written. A crash on another thread meanwhile
// waits for that trace rather than ending the process under it.
void trace_crash(EXCEPTION_POINTERS* pointers) {
  if (on_writer_thread() || g_crashed == nullptr) return;
  if (!g_taken.test_and_set()) {
    hand_to_writer(pointers);
  } else {
    WaitForSingleObject(g_written, g_write_limit_ms.load());
  }
}

// For the crashes that raise no exception: one made up on the spot, at the
// place that reported it, with this thread's registers for the dump. Only
// the crash that goes first fills it in.
void trace_made_up_crash(DWORD code, void* address) {
  if (on_writer_thread() || g_crashed == nullptr) return;
  if (g_taken.test_and_set()) {
    WaitForSingleObject(g_written, g_write_limit_ms.load());
    return;
  }
  RtlCaptureContext(&g_made_context);
  g_made_record = EXCEPTION_RECORD{};
  g_made_record.ExceptionCode = code;
  g_made_record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  g_made_record.ExceptionAddress = address;
  hand_to_writer(&g_made_pointers);
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* pointers) {
  // The filter that was there first (the C runtime's, for signal()) decides
  // about what is its own; only what it leaves is a crash. A C++ exception
  // that no frame caught is the runtime's: it resumes it, and the thrower's
  // std::terminate then aborts, which is traced below.
  if (g_previous_filter != nullptr) {
    const LONG verdict = g_previous_filter(pointers);
    if (verdict != EXCEPTION_CONTINUE_SEARCH) return verdict;
  }
  trace_crash(pointers);
  return EXCEPTION_CONTINUE_SEARCH;
}

// abort(): the C runtime ends the process with status 3 once this returns.
void on_abort(int) { trace_made_up_crash(kAbnormalEnd, __builtin_return_address(0)); }

void on_terminate() {
  trace_made_up_crash(kAbnormalEnd, __builtin_return_address(0));
  // The runtime's own handler says what escaped, then aborts.
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

// The C runtime asks the handler to end the process; it ends as the
// runtime's default handling ends it, with the same status.
void on_invalid_parameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t) {
  trace_made_up_crash(kInvalidParameter, __builtin_return_address(0));
  TerminateProcess(GetCurrentProcess(), kInvalidParameter);
}

bool prepare_paths(const std::wstring& dir) {
  std::size_t at = 0;
  if (!copy(g_paths.dir, at, dir.c_str())) return false;
  at = 0;
  if (!copy(g_paths.dump_pattern, at, dir.c_str()) || !copy(g_paths.dump_pattern, at, L"\\") ||
      !copy(g_paths.dump_pattern, at, kDumpPattern)) {
    return false;
  }
  at = 0;
  if (!copy(g_paths.dump_path, at, dir.c_str()) || !copy(g_paths.dump_path, at, L"\\") ||
      at + kNameLength >= kMaxPath) {
    return false;
  }
  g_paths.dump_name = at;
  // The native name of a DOS path: "\??\C:\…", "\??\UNC\server\…" for a
  // share, and a "\\?\" path as it stands after its prefix.
  at = 0;
  const wchar_t* rest = dir.c_str();
  bool ok = copy(g_paths.log_nt_path, at, L"\\??\\");
  if (dir.rfind(L"\\\\?\\", 0) == 0) {
    rest += 4;
  } else if (dir.rfind(L"\\\\", 0) == 0) {
    ok = ok && copy(g_paths.log_nt_path, at, L"UNC\\");
    rest += 2;
  }
  ok = ok && copy(g_paths.log_nt_path, at, rest) && copy(g_paths.log_nt_path, at, L"\\daemon.log");
  if (!ok || at * sizeof(wchar_t) >= 0xFFFF) return false;
  g_paths.log_name.Buffer = g_paths.log_nt_path;
  g_paths.log_name.Length = static_cast<USHORT>(at * sizeof(wchar_t));
  g_paths.log_name.MaximumLength = static_cast<USHORT>(at * sizeof(wchar_t));
  return true;
}

}  // namespace

void install_crash_trace() {
  g_crashed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_written = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_crashed == nullptr || g_written == nullptr) return;
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
    g_nt_create_file = reinterpret_cast<NtCreateFileFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtCreateFile")));
  }
  HANDLE writer = CreateThread(nullptr, kWriterStackSize, crash_writer, nullptr,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, &g_writer_thread);
  if (writer == nullptr) return;
  CloseHandle(writer);
  g_previous_filter = SetUnhandledExceptionFilter(on_unhandled_exception);
  g_previous_terminate = std::set_terminate(on_terminate);
  signal(SIGABRT, on_abort);
  _set_invalid_parameter_handler(on_invalid_parameter);
  // A GUI program's abort() would otherwise show a message box first and
  // wait there for someone to close it.
  _set_error_mode(_OUT_TO_STDERR);
}

void set_crash_trace_dir(const std::filesystem::path& data_dir) {
  g_paths_ready.store(false);
  if (prepare_paths(data_dir.native())) g_paths_ready.store(true);
}

void set_crash_write_limit_for_testing(std::chrono::milliseconds limit) {
  g_write_limit_ms.store(static_cast<DWORD>(limit.count()));
}

// The trace is written on a thread of its own, with a stack made for it.
ThreadCrashStack::ThreadCrashStack() = default;
ThreadCrashStack::~ThreadCrashStack() = default;

}  // namespace korvel::platform
