/*
 * Turns what the tests know, an environment variable, a program path or a data directory, into
 * process handles and yes-or-no answers about the running Korvel and its daemon. A program started
 * here belongs to a Started object, which ends it if need be and closes its handle. The daemon is
 * found through its pid file instead.
 */
#include "real_install.h"

#include <memory>

#include "daemon_client/probe.h"
#include "shell/win32/shell.h"
#include "shell/win32/tray.h"
#include "supervisor/app_paths.h"

namespace korvel::test {

fs::path path_from_env(const wchar_t* name) {
  wchar_t value[4096];
  DWORD length = GetEnvironmentVariableW(name, value, 4096);
  // A value that does not fit makes the call return the size it needs, so 4096 or more means no
  // usable text. "/build/out" becomes "Z:\build\out"; a path without a leading slash stays as it
  // is.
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
  return exit_status_within(process_, limit);
}

std::unique_ptr<Started> start_program(const fs::path& program,
                                       const std::vector<std::wstring>& arguments,
                                       const fs::path& output, HANDLE token) {
  HANDLE process = start_process(program, arguments, output, token);
  return process != nullptr ? std::make_unique<Started>(process) : nullptr;
}

bool choose_quit() {
  HWND host = FindWindowW(kHostWindowClass, nullptr);
  // True means only that the message was queued; the caller still has to wait for the process to
  // end.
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
  // std::stoul throws on text without digits, so an empty pid ends here. The caller closes the
  // handle that is returned.
  if (pid.empty()) return nullptr;
  return OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid)));
}

}  // namespace korvel::test
