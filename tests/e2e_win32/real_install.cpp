#include "real_install.h"

#include <memory>

#include "daemon_client/probe.h"
#include "platform/process_win32.h"
#include "shell/win32/shell.h"
#include "shell/win32/tray.h"
#include "supervisor/app_paths.h"

namespace korvel::test {

fs::path path_from_env(const wchar_t* name) {
  wchar_t value[4096];
  DWORD length = GetEnvironmentVariableW(name, value, 4096);
  if (length == 0 || length >= 4096) return {};
  std::wstring path(value, length);
  if (!path.empty() && path[0] == L'/') {
    for (auto& c : path) c = c == L'/' ? L'\\' : c;
    path = L"Z:" + path;
  }
  return fs::path(path);
}

Started::~Started() {
  if (running()) {
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, INFINITE);
  }
  CloseHandle(process_);
}

std::optional<DWORD> Started::wait(std::chrono::milliseconds limit) {
  if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD status = 0;
  GetExitCodeProcess(process_, &status);
  return status;
}

std::unique_ptr<Started> start_program(const fs::path& program,
                                       const std::vector<std::wstring>& arguments,
                                       const fs::path& output, HANDLE token) {
  std::wstring command_line = platform::build_command_line(program.native(), arguments);
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE out = CreateFileW(output.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inheritable, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return nullptr;
  // Only the output file goes to the program: an inherited socket of the
  // test's would keep a port open that the test means to close.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  InitializeProcThreadAttributeList(attributes, 1, 0, &size);
  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &out, sizeof out,
                            nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = out;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  const fs::path directory = program.parent_path();
  const BOOL ok =
      token != nullptr
          ? CreateProcessAsUserW(token, program.c_str(), command_line.data(), nullptr, nullptr,
                                 TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr, directory.c_str(),
                                 &startup.StartupInfo, &info)
          : CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                           EXTENDED_STARTUPINFO_PRESENT, nullptr, directory.c_str(),
                           &startup.StartupInfo, &info);
  DeleteProcThreadAttributeList(attributes);
  CloseHandle(out);
  if (!ok) return nullptr;
  CloseHandle(info.hThread);
  return std::make_unique<Started>(info.hProcess);
}

bool choose_quit() {
  HWND host = FindWindowW(kHostWindowClass, nullptr);
  return host != nullptr && PostMessageW(host, WM_COMMAND, tray_menu_command("quit"), 0);
}

bool daemon_proves_itself(const fs::path& data_dir) {
  // The program's own probe, pointed at that data directory: the port from
  // its config.json, the proof checked with its viewer token.
  set_app_paths_for_testing(AppPaths{data_dir, std::nullopt});
  return probe_daemon_health() == DaemonHealth::Healthy;
}

HANDLE open_daemon_process(const fs::path& data_dir) {
  const std::string pid = read_text(data_dir / "daemon.pid");
  if (pid.empty()) return nullptr;
  return OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid)));
}

}  // namespace korvel::test
