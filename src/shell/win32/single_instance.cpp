#include "shell/win32/single_instance.h"

#include <chrono>
#include <thread>

#include "shell/win32/shell.h"

namespace korvel {
namespace {

// The running instance creates its host window right after taking the mutex;
// this covers a first instance that is still loading on a busy machine.
constexpr auto kFindLimit = std::chrono::seconds(10);
constexpr auto kFindPoll = std::chrono::milliseconds(50);
constexpr UINT kSendLimitMs = 5000;
// Far beyond any real command line; a bigger hand-over is not ours.
constexpr DWORD kMaxHandOverBytes = 1 << 20;

HWND find_host_window() {
  const auto deadline = std::chrono::steady_clock::now() + kFindLimit;
  for (;;) {
    if (HWND host = FindWindowW(kHostWindowClass, nullptr)) return host;
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(kFindPoll);
  }
}

}  // namespace

bool claim_single_instance() {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kSingleInstanceMutex);
  DWORD error = GetLastError();
  if (mutex != nullptr) return error != ERROR_ALREADY_EXISTS;
  // Denied: it exists, made by the running instance under other rights.
  // Any other failure leaves nothing to find us by, so run as the only one.
  return error != ERROR_ACCESS_DENIED;
}

std::wstring encode_second_launch(const SecondLaunch& launch) {
  std::wstring data = launch.working_dir;
  data += L'\0';
  for (const auto& argument : launch.arguments) {
    data += argument;
    data += L'\0';
  }
  return data;
}

std::optional<SecondLaunch> decode_second_launch(const COPYDATASTRUCT& data) {
  if (data.dwData != kSecondLaunchCopyData || data.lpData == nullptr ||
      data.cbData % sizeof(wchar_t) != 0 || data.cbData > kMaxHandOverBytes) {
    return std::nullopt;
  }
  std::wstring_view text(static_cast<const wchar_t*>(data.lpData), data.cbData / sizeof(wchar_t));
  if (text.empty() || text.back() != L'\0') return std::nullopt;
  SecondLaunch launch;
  bool first = true;
  while (!text.empty()) {
    const auto end = text.find(L'\0');
    std::wstring field(text.substr(0, end));
    if (first) {
      launch.working_dir = std::move(field);
      first = false;
    } else {
      launch.arguments.push_back(std::move(field));
    }
    text.remove_prefix(end + 1);
  }
  return launch;
}

void forward_to_running_instance(const SecondLaunch& launch) {
  HWND host = find_host_window();
  if (host == nullptr) return;
  // This process was started by the user and may take the foreground; the
  // running instance may not unless we pass that right on.
  DWORD pid = 0;
  GetWindowThreadProcessId(host, &pid);
  if (pid != 0) AllowSetForegroundWindow(pid);

  std::wstring payload = encode_second_launch(launch);
  COPYDATASTRUCT data{};
  data.dwData = kSecondLaunchCopyData;
  data.cbData = static_cast<DWORD>(payload.size() * sizeof(wchar_t));
  data.lpData = payload.data();
  DWORD_PTR ignored = 0;
  SendMessageTimeoutW(host, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                      kSendLimitMs, &ignored);
}

}  // namespace korvel
