// Process entry: one instance per logon session (a second launch shows the
// running window and ends), the start-up in its fixed order, and the exit
// request.
#include <windows.h>
// windows.h first: the other system headers rely on its types.
#include <objbase.h>
#include <shellapi.h>
#include <shobjidl.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/crash_trace.h"
#include "platform/error.h"
#include "platform/wide_text_win32.h"
#include "shell/build_seams.h"
#include "shell/lifecycle.h"
#include "shell/manifest.h"
#include "shell/win32/shell.h"
#include "shell/win32/single_instance.h"
#include "shell/win32/viewer_window.h"
#include "shell/win32/webview_loader.h"
#include "supervisor/log.h"

namespace korvel {
namespace {

constexpr int kShellFailureStatus = 101;
constexpr std::wstring_view kAutostartedOption = L"--autostarted";

// Written by the main thread before any other thread exists.
HWND g_host = nullptr;
DWORD g_main_thread = 0;
// Main thread only: a second launch that came in while the set-up ran.
bool g_setup_done = false;
bool g_show_after_setup = false;

// "what: the system's reason", or just "what" when the system gave none.
std::string with_last_error(const std::string& what) {
  const int code = platform::last_os_error();
  return code == 0 ? what : what + ": " + platform::os_error_text(code);
}

void on_second_instance(const SecondLaunch&) {
  // The arguments don't matter: a second launch, autostarted or not, shows
  // the window.
  if (g_setup_done) {
    show_viewer_window();
  } else {
    g_show_after_setup = true;
  }
}

// `app_id`: how setting the app ID went, told once daemon.log is known.
void on_setup(bool autostarted, HRESULT app_id) {
  if (auto failure = start_supervision()) end_fatally(*failure);
  if (FAILED(app_id)) {
    append_log_line(with_hresult(
        "cannot set the app ID, so the viewer window may not group with Korvel's shortcut",
        app_id));
  }
  std::string error;
  if (!create_viewer_window(autostarted, &error)) end_fatally(error);
  if (!build_tray(g_host, &error)) end_fatally(error);
  hide_on_close();
  g_setup_done = true;
  if (g_show_after_setup) show_viewer_window();
}

LRESULT CALLBACK host_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    if (data == nullptr) return FALSE;
    auto launch = decode_second_launch(*data);
    if (!launch) return FALSE;
    on_second_instance(*launch);
    return TRUE;
  }
  if (message == kExitMessage) {
    PostQuitMessage(static_cast<int>(wparam));
    return 0;
  }
  // Korvel never holds up a logoff or a shutdown, and never gives a reason.
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (message == WM_ENDSESSION) {
    if (wparam != FALSE) {
      if ((static_cast<DWORD>(lparam) & ENDSESSION_CLOSEAPP) != 0) {
        // Only Korvel is asked to go (an installer replacing it): the
        // session goes on, and so do the daemon's sessions.
        append_log_line(kClosedForUpdateLine);
      } else {
        // The session ends: the daemon gets its chance to end its sessions
        // in order before the system ends every process.
        end_with_the_session();
      }
      PostQuitMessage(0);
    }
    return 0;
  }
  if (message == WM_POWERBROADCAST) {
    // A daemon that died in the sleep is noticed at once, not a period later.
    if (wparam == PBT_APMRESUMEAUTOMATIC) resumed_from_sleep();
    return TRUE;
  }
  if (is_tray_message(message)) {
    if (g_setup_done) {
      if (handle_tray_message(window, message, wparam, lparam)) return 0;
    } else {
      // The set-up is still running (this came in while it waited on another
      // thread): deal with it once the loop runs and the tray is there.
      PostMessageW(window, message, wparam, lparam);
      return 0;
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Never shown: it only has to exist, as a top-level window, to be found and
// to receive broadcasts.
HWND create_host_window(HINSTANCE instance) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = host_window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kHostWindowClass;
  if (RegisterClassExW(&window_class) == 0) return nullptr;
  return CreateWindowExW(WS_EX_TOOLWINDOW, kHostWindowClass, kHostWindowClass, WS_POPUP, 0, 0, 0, 0,
                         nullptr, nullptr, instance, nullptr);
}

SecondLaunch this_launch() {
  SecondLaunch launch;
  int count = 0;
  if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 1; i < count; ++i) launch.arguments.emplace_back(argv[i]);
    LocalFree(argv);
  }
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  if (size > 0) {
    std::wstring directory(size, L'\0');
    directory.resize(GetCurrentDirectoryW(size, directory.data()));
    launch.working_dir = std::move(directory);
  }
  return launch;
}

bool has_autostarted_option(const std::vector<std::wstring>& arguments) {
  for (const auto& argument : arguments) {
    if (argument == kAutostartedOption) return true;
  }
  return false;
}

// The window and its page are drawn for the scaling factor of the monitor
// they are on, and again when they move to another. Windows without
// per-monitor awareness version 2 get the system's factor instead. Looked up
// at run time: Windows 10 before 1703 lacks the newer call, and a missing
// import would keep the program from loading at all.
void become_dpi_aware() {
  using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  FARPROC found = GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext");
  // Through void(*)(), the one function pointer type every other converts from cleanly.
  auto set_context = reinterpret_cast<SetContext>(reinterpret_cast<void (*)()>(found));
  if (set_context != nullptr && (set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) ||
                                 set_context(DPI_AWARENESS_CONTEXT_SYSTEM_AWARE))) {
    return;
  }
  SetProcessDPIAware();
}

int run(HINSTANCE instance) {
  apply_build_seams();
  const SecondLaunch launch = this_launch();
  const bool autostarted = has_autostarted_option(launch.arguments);
  if (!claim_single_instance()) {
    forward_to_running_instance(launch);
    return 0;
  }
  become_dpi_aware();
  // The viewer window's WebView2 objects live in this thread's apartment.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // Before any window: otherwise WebView2 stamps a generated ID on the viewer
  // window, which then groups with neither a pinned Korvel nor its shortcut.
  const HRESULT app_id =
      SetCurrentProcessExplicitAppUserModelID(platform::widen(manifest::kAppUserModelId).c_str());
  g_main_thread = GetCurrentThreadId();
  g_host = create_host_window(instance);
  if (g_host == nullptr) end_fatally(with_last_error("cannot create the application window"));
  // A second launch reaches us even when we run with higher rights than it.
  ChangeWindowMessageFilterEx(g_host, WM_COPYDATA, MSGFLT_ALLOW, nullptr);

  on_setup(autostarted, app_id);

  MSG message;
  BOOL got;
  while ((got = GetMessageW(&message, nullptr, 0, 0)) != 0) {
    if (got == -1) end_fatally(with_last_error("the event loop failed"));
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  remove_tray_icon();
  return static_cast<int>(message.wParam);
}

}  // namespace

void request_exit(int status) {
  // Through the window, so that a menu's modal loop on the main thread
  // doesn't swallow it; before the window exists, to the thread itself.
  if (g_host != nullptr && PostMessageW(g_host, kExitMessage, static_cast<WPARAM>(status), 0)) {
    return;
  }
  if (g_main_thread != 0 &&
      PostThreadMessageW(g_main_thread, WM_QUIT, static_cast<WPARAM>(status), 0)) {
    return;
  }
  // The event loop cannot be reached (its queue is full or gone): let go of
  // the icon and end here, with the status the loop would have returned.
  remove_tray_icon();
  ExitProcess(static_cast<UINT>(status));
}

// The message is for whoever started us; a windowed program has no console,
// so it also goes to the debugger's output and, once the data directory is
// known, to daemon.log, where the user is told to look.
void end_fatally(const std::string& reason) {
  const std::string line = "error while running Korvel desktop: " + reason + "\n";
  DWORD written = 0;
  HANDLE error_output = GetStdHandle(STD_ERROR_HANDLE);
  if (error_output != nullptr && error_output != INVALID_HANDLE_VALUE) {
    WriteFile(error_output, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  OutputDebugStringW(platform::widen(line).c_str());
  append_log_line(std::string_view(line).substr(0, line.size() - 1));
  // No orderly teardown: the detached watchdog may still be running.
  ExitProcess(kShellFailureStatus);
}

}  // namespace korvel

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  korvel::platform::install_crash_trace();
  int status = korvel::run(instance);
  // Skips static destructors, which would race the detached watchdog thread.
  ExitProcess(static_cast<UINT>(status));
}
