/*
 * Starts, watches and ends child processes through the Win32 API. Each start fills a Launch and
 * goes through create_process, which narrows what the child inherits to the standard handles and
 * calls CreateProcessW. Command lines come from build_command_line, because Windows passes a child
 * one string that it splits into arguments itself. spawn_process keeps the new process's handles
 * in a Process, while run_tool and start_detached close them after the start. In a Process, a
 * handle of 0 marks a record that owns nothing, and its methods test for that before they call the
 * system.
 */
#include "platform/process_win32.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>

#include "platform/error.h"
#include "platform/files_win32.h"
#include "platform/process.h"
#include "platform/wide_text_win32.h"

namespace korvel::platform {
namespace {

// Sole owner of a kernel handle, closed on destruction. A move empties the source, so a handle is
// closed once.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.handle_;
      other.handle_ = nullptr;
    }
    return *this;
  }
  // Win32 calls report failure as either null or INVALID_HANDLE_VALUE, depending on the function.
  // Both count as no handle here, and get() turns both into null so that callers need only one
  // test.
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return valid() ? handle_ : nullptr; }
  void reset() {
    if (valid()) CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Quotes one argument so that the child's parser gives back the same text. An empty argument must
// become "" or it would vanish from the line. Backslashes are counted and held back until the next
// character shows whether they need doubling.
std::wstring quote_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only in front of a double quote.
    if (c == L'"') {
      // Doubling the pending backslashes keeps them literal, and the extra one escapes the quote.
      // For a\"b one backslash is pending, so 1 * 2 + 1 = 3 are written: "a\\\"b".
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    quoted += c;
    backslashes = 0;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  // Lengths are passed explicitly because a view from entry_name ends at the '=' and not at a NUL.
  // The comparison is ordinal and ignores case, independent of the user's locale.
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The name part of an environment entry. Entries like "=C:=C:\dir" keep
// their leading '=' in the name.
std::wstring_view entry_name(std::wstring_view entry) {
  // Starting at index 1 steps over a leading '='. In "=C:=C:\dir" the match is at index 3, which
  // leaves the name "=C:".
  std::size_t equals = entry.find(L'=', 1);
  return entry.substr(0, equals == std::wstring_view::npos ? entry.size() : equals);
}

// Our environment with `name` set to `value`, replacing any variable whose
// name differs only in letter case, kept in the sorted order Windows expects.
std::wstring environment_with(const std::wstring& name, const std::wstring& value) {
  std::vector<std::wstring> entries;
  if (LPWCH block = GetEnvironmentStringsW()) {
    // The block is a run of NUL-terminated strings closed by an empty one, so each step skips the
    // text and its NUL.
    for (const wchar_t* p = block; *p != L'\0'; p += std::wcslen(p) + 1) {
      if (!same_name(entry_name(p), name)) entries.emplace_back(p);
    }
    FreeEnvironmentStringsW(block);
  }
  // The new entry goes before the first name that sorts after it: KEY lands between HOME and PATH.
  // With no such name, find_if returns end() and the entry is appended.
  auto after = std::find_if(entries.begin(), entries.end(), [&](const std::wstring& entry) {
    std::wstring_view other = entry_name(entry);
    return CompareStringOrdinal(other.data(), static_cast<int>(other.size()), name.data(),
                                static_cast<int>(name.size()), TRUE) == CSTR_GREATER_THAN;
  });
  entries.insert(after, name + L"=" + value);
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block += L'\0';
  }
  // An extra NUL after the last entry's own ends the block.
  block += L'\0';
  return block;
}

// An inheritable duplicate of one of our standard handles; none when we have
// no such handle (a GUI process usually has none).
Handle inheritable_copy(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return Handle(copy);
}

// What create_process needs for one start. The pointers and handles are borrowed: the caller must
// keep what they refer to alive until create_process returns.
struct Launch {
  const wchar_t* application = nullptr;  // nothing: the system searches for the program
  std::wstring command_line;
  const std::wstring* environment = nullptr;
  const wchar_t* working_dir = nullptr;
  // Inheritable handles for standard output and error; ours when absent.
  HANDLE output = nullptr;
  HANDLE error = nullptr;
};

// CreateProcessW with no console window, and with only the three standard
// handles inherited: any other inheritable handle of ours (a log file, a
// socket another thread is opening) stays out of the child.
bool create_process(Launch launch, PROCESS_INFORMATION& info, DWORD& error) {
  // These copies close when the function returns, after CreateProcessW has given the child its
  // own.
  Handle input = inheritable_copy(GetStdHandle(STD_INPUT_HANDLE));
  Handle output;
  Handle error_output;
  if (launch.output == nullptr) {
    output = inheritable_copy(GetStdHandle(STD_OUTPUT_HANDLE));
    launch.output = output.get();
  }
  if (launch.error == nullptr) {
    error_output = inheritable_copy(GetStdHandle(STD_ERROR_HANDLE));
    launch.error = error_output.get();
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = launch.output;
  startup.StartupInfo.hStdError = launch.error;

  // Null handles are left out, and a handle used for both output and error is entered once.
  std::vector<HANDLE> inherited;
  for (HANDLE h : {input.get(), launch.output, launch.error}) {
    if (h != nullptr && std::find(inherited.begin(), inherited.end(), h) == inherited.end()) {
      inherited.push_back(h);
    }
  }

  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  std::vector<char> attribute_storage;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = nullptr;
  if (!inherited.empty()) {
    SIZE_T size = 0;
    // This first call only asks for the size. It is expected to fail, so its result is not
    // checked.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attribute_storage.resize(size);
    attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
      error = GetLastError();
      return false;
    }
    // The attribute list keeps a pointer to the array instead of copying it, so `inherited` must
    // not change or go away before the list is deleted.
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited.data(), inherited.size() * sizeof(HANDLE), nullptr,
                                   nullptr)) {
      error = GetLastError();
      DeleteProcThreadAttributeList(attributes);
      return false;
    }
    startup.lpAttributeList = attributes;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

  std::wstring command_line = launch.command_line;  // CreateProcessW may write to it
  void* environment =
      launch.environment != nullptr ? const_cast<wchar_t*>(launch.environment->c_str()) : nullptr;
  BOOL ok = CreateProcessW(launch.application, command_line.data(), nullptr, nullptr,
                           inherited.empty() ? FALSE : TRUE, flags, environment, launch.working_dir,
                           &startup.StartupInfo, &info);
  // The error is read before the cleanup below, which could overwrite it.
  error = ok ? ERROR_SUCCESS : GetLastError();
  if (attributes != nullptr) DeleteProcThreadAttributeList(attributes);
  return ok != FALSE;
}

// A tool of the operating system, taken from the system directory so that
// a same-named program in the current directory is never started instead.
std::wstring system_tool(const wchar_t* file_name) {
  wchar_t directory[MAX_PATH];
  UINT length = GetSystemDirectoryW(directory, MAX_PATH);
  // A buffer that is too small makes the call return the size it needs, so a length of MAX_PATH or
  // more is a failure too. The empty result makes run_tool give up.
  if (length == 0 || length >= MAX_PATH) return {};
  return std::wstring(directory, length) + L"\\" + file_name;
}

// Runs a system tool by its full path; the name in the command line is only what the tool sees as
// its first argument. True means the tool started, whatever its exit code.
bool run_tool(const wchar_t* file_name, std::wstring command_line, bool wait) {
  const std::wstring tool = system_tool(file_name);
  if (tool.empty()) return false;
  Launch launch;
  launch.application = tool.c_str();
  launch.command_line = std::move(command_line);
  PROCESS_INFORMATION info{};
  DWORD error = 0;
  if (!create_process(launch, info, error)) return false;
  CloseHandle(info.hThread);
  if (wait) WaitForSingleObject(info.hProcess, INFINITE);
  CloseHandle(info.hProcess);
  return true;
}

HANDLE handle_of(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

std::wstring build_command_line(const std::wstring& program,
                                const std::vector<std::wstring>& arguments) {
  // The program is quoted without escaping: its part of the line is read up to the next double
  // quote, with backslashes taken literally.
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& argument : arguments) {
    line += L' ';
    line += quote_argument(argument);
  }
  return line;
}

std::wstring taskkill_command_line(std::uint32_t pid) {
  return build_command_line(
      L"taskkill", {L"/F", L"/PID", std::to_wstring(pid), L"/FI", L"IMAGENAME eq node.exe"});
}

std::wstring url_opener_command_line(const std::string& url) {
  return build_command_line(L"rundll32", {L"url.dll,FileProtocolHandler", widen(url)});
}

bool start_url_opener(const std::string& url) {
  return run_tool(L"rundll32.exe", url_opener_command_line(url), /*wait=*/false);
}

// Reaches the private constructor of Process as its friend. The record takes over both handles, so
// the caller must not close them.
struct ProcessAccess {
  static Process make(const PROCESS_INFORMATION& info) {
    return Process(reinterpret_cast<std::intptr_t>(info.hProcess),
                   reinterpret_cast<std::intptr_t>(info.hThread), GetProcessId(info.hProcess));
  }
};

Process::Process(Process&& other) noexcept
    : handle_(other.handle_),
      thread_handle_(other.thread_handle_),
      pid_(other.pid_),
      reaped_(other.reaped_) {
  // The zeroed handles keep the moved-from record's destructor from closing what the new one now
  // owns.
  other.handle_ = 0;
  other.thread_handle_ = 0;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The handles held so far are closed first, or they would leak.
    release();
    handle_ = other.handle_;
    thread_handle_ = other.thread_handle_;
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    other.handle_ = 0;
    other.thread_handle_ = 0;
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() {
  // Closing the handles leaves the process running.
  if (handle_ != 0) CloseHandle(handle_of(handle_));
  if (thread_handle_ != 0) CloseHandle(handle_of(thread_handle_));
  handle_ = 0;
  thread_handle_ = 0;
}

bool Process::running() {
  // A zero timeout makes this a poll. Only WAIT_TIMEOUT means still running; an ended process and
  // a failed wait both give false.
  return handle_ != 0 && WaitForSingleObject(handle_of(handle_), 0) == WAIT_TIMEOUT;
}

// TerminateProcess only starts the ending and does not wait for it; call wait() to be sure the
// process is gone.
void Process::kill() {
  // Refused when the process already ended: not an error.
  if (handle_ != 0) TerminateProcess(handle_of(handle_), 1);
}

// The handle stays open and signalled afterwards, so a second call returns at once.
void Process::wait() {
  if (handle_ == 0) return;
  WaitForSingleObject(handle_of(handle_), INFINITE);
  DWORD exit_code = 0;
  GetExitCodeProcess(handle_of(handle_), &exit_code);
  reaped_ = true;
}

SpawnResult spawn_process(const SpawnRequest& request) {
  std::vector<std::wstring> arguments;
  for (const auto& argument : request.arguments) arguments.push_back(argument.native());

  Launch launch;
  launch.application = request.program.c_str();
  launch.command_line = build_command_line(request.program.native(), arguments);

  // Declared out here because launch.environment points to it until the process is created.
  std::wstring environment;
  if (request.extra_env) {
    environment =
        environment_with(widen(request.extra_env->first), request.extra_env->second.native());
    launch.environment = &environment;
  }
  if (request.working_dir) launch.working_dir = request.working_dir->c_str();

  Handle output;
  Handle error_output;
  if (request.output_file) {
    // Output and error get separate handles to the same open file. If the open or the duplication
    // fails, both launch fields stay null and create_process falls back to our own standard
    // handles.
    output = Handle(open_for_appending(*request.output_file, /*inheritable=*/true));
    HANDLE duplicate = nullptr;
    if (output.valid() && DuplicateHandle(GetCurrentProcess(), output.get(), GetCurrentProcess(),
                                          &duplicate, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      error_output = Handle(duplicate);
      launch.output = output.get();
      launch.error = error_output.get();
    } else {
      output.reset();
    }
  }

  PROCESS_INFORMATION info{};
  DWORD error = 0;
  if (!create_process(launch, info, error)) {
    return {std::nullopt, os_error_text(static_cast<int>(error))};
  }
  return {ProcessAccess::make(info), {}};
}

std::optional<std::string> kill_node_process(std::uint32_t pid) {
  // The image filter makes taskkill spare a process that has taken over the
  // number of a daemon long gone.
  run_tool(L"taskkill.exe", taskkill_command_line(pid), /*wait=*/true);
  return std::nullopt;
}

// No application is set, so CreateProcessW takes the program from the quoted first part of the
// command line and searches for it.
bool start_detached(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::wstring> wide_arguments;
  for (const auto& argument : arguments) wide_arguments.push_back(widen(argument));
  Launch launch;
  launch.command_line = build_command_line(widen(program), wide_arguments);
  PROCESS_INFORMATION info{};
  DWORD error = 0;
  if (!create_process(launch, info, error)) return false;
  // Closing the handles does not end the process, and Windows needs no one to collect its exit.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

}  // namespace korvel::platform
