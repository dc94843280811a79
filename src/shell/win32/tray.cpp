#include "shell/win32/tray.h"

#include <windows.h>
// windows.h first: the other system headers rely on its types.
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/wide_text_win32.h"
#include "shell/win32/shell.h"
#include "shell/win32/viewer_window.h"
#include "supervisor/log.h"
#include "supervisor/timings.h"

namespace korvel {
namespace {

constexpr int kIconResource = 32512;
constexpr int kDefaultDpi = 96;
// At login the notification area may come minutes after us. Explorer says
// "TaskbarCreated" once it is there; the timer asks again meanwhile in case
// that broadcast is missed: every few seconds for the tray wait, then calmly
// for as long as Korvel runs, which goes on supervising all the while.
constexpr UINT_PTR kAddRetryTimer = 0x4b54;
constexpr UINT kAddRetryMs = 2000;
constexpr const char* kLateTrayLine =
    "the notification area has not taken Korvel's icon: Korvel keeps running and offers it "
    "again when the notification area comes; a second launch shows the viewer";

// Set once by build_tray on the main thread; the tray lives until the process ends.
HMENU g_menu = nullptr;
HICON g_icon = nullptr;
// The size g_icon was loaded at: the small-icon size for the scaling of the
// monitor the notification area is on.
int g_icon_size = 0;
HWND g_host = nullptr;
// Whether Explorer took NOTIFYICON_VERSION_4, which reports a right click as
// WM_CONTEXTMENU; older behaviour reports only WM_RBUTTONUP.
bool g_version_4 = false;
// Main thread only: while the icon could not be added yet, when the quick
// retries give way to calm ones, and whether they have.
std::optional<std::chrono::steady_clock::time_point> g_add_deadline;
bool g_retrying_calmly = false;

const TrayWindow kWindow{show_viewer_window, hide_viewer_window, request_exit};

// Explorer tells every top-level window when it has (re)built the taskbar.
UINT taskbar_created() {
  static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

// A user32 function that older Windows 10 releases lack, or nullptr.
template <typename Function>
Function user32_function(const char* name) {
  FARPROC found = GetProcAddress(GetModuleHandleW(L"user32.dll"), name);
  // Through void(*)(), the one function pointer type every other converts from cleanly.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

// The scaling of the monitor the host window is on, which is where the
// notification area is (the primary monitor's taskbar).
int host_dpi() {
  if (auto get_dpi = user32_function<UINT(WINAPI*)(HWND)>("GetDpiForWindow")) {
    if (UINT dpi = get_dpi(g_host); dpi != 0) return static_cast<int>(dpi);
  }
  HDC screen = GetDC(nullptr);
  int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : kDefaultDpi;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : kDefaultDpi;
}

// The notification area draws small icons: the system's small-icon size at
// that scaling (16 at 100 %, 24 at 150 %, 32 at 200 %).
int small_icon_size(int dpi) {
  using ForDpi = int(WINAPI*)(int, UINT);
  if (auto for_dpi = user32_function<ForDpi>("GetSystemMetricsForDpi")) {
    if (int size = for_dpi(SM_CXSMICON, static_cast<UINT>(dpi)); size > 0) return size;
  }
  return MulDiv(GetSystemMetrics(SM_CXSMICON), dpi, kDefaultDpi);
}

// The image of that size from the icon group, so that the shell draws it as
// it is instead of scaling another size.
HICON load_icon(int size) {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconResource),
                                       IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

NOTIFYICONDATAW icon_data() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = g_host;
  data.uID = kTrayIconId;
  return data;
}

bool add_icon() {
  NOTIFYICONDATAW data = icon_data();
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kTrayCallbackMessage;
  data.hIcon = g_icon;
  lstrcpynW(data.szTip, platform::widen(kTrayTooltip).c_str(), ARRAYSIZE(data.szTip));
  if (!Shell_NotifyIconW(NIM_ADD, &data)) return false;
  data.uVersion = NOTIFYICON_VERSION_4;
  g_version_4 = Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
  return true;
}

// The scaling changed to `dpi`: the icon in its size for it, in place.
void follow_scaling(int dpi) {
  const int size = small_icon_size(dpi);
  if (size == g_icon_size) return;
  HICON icon = load_icon(size);
  if (icon == nullptr) return;
  HICON old = std::exchange(g_icon, icon);
  g_icon_size = size;
  // A waiting icon takes the new image when it is added.
  if (!g_add_deadline) {
    NOTIFYICONDATAW data = icon_data();
    data.uFlags = NIF_ICON;
    data.hIcon = g_icon;
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }
  DestroyIcon(old);
}

UINT timer_ms(std::chrono::milliseconds interval) {
  return static_cast<UINT>(std::clamp<std::chrono::milliseconds::rep>(
      interval.count(), USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM));
}

// One more try of a waiting icon; the timer stops once it is in place.
void retry_waiting_icon() {
  if (!g_add_deadline) return;
  if (add_icon()) {
    KillTimer(g_host, kAddRetryTimer);
    g_add_deadline.reset();
    g_retrying_calmly = false;
    return;
  }
  if (g_retrying_calmly || std::chrono::steady_clock::now() < *g_add_deadline) return;
  // Late is not fatal: the daemon is supervised and a second launch shows the
  // window without any icon.
  g_retrying_calmly = true;
  std::string line = kLateTrayLine;
  if (const int error = platform::last_os_error(); error != 0) {
    line += " (" + platform::os_error_text(error) + ")";
  }
  append_log_line(line);
  SetTimer(g_host, kAddRetryTimer, timer_ms(timings().tray_calm_retry), nullptr);
}

void show_menu(POINT at) {
  // Without the foreground the menu would not close when the user clicks
  // elsewhere; the posted message lets it close on the first such click.
  SetForegroundWindow(g_host);
  UINT flags = TPM_RIGHTBUTTON;
  flags |= GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  TrackPopupMenuEx(g_menu, flags, at.x, at.y, g_host, nullptr);
  PostMessageW(g_host, WM_NULL, 0, 0);
}

POINT pointer_position() {
  POINT at{};
  GetCursorPos(&at);
  return at;
}

using K = TrayPointerKind;
using B = TrayButton;
using S = TrayButtonState;

// The callback message's events that are pointer events; the icon's other
// notifications (balloons, keyboard selection) are not.
struct PointerMessage {
  UINT event;
  TrayPointerEvent pointer;
};
constexpr PointerMessage kPointerMessages[] = {
    {WM_LBUTTONDOWN, {K::kClick, B::kLeft, S::kDown}},
    {WM_LBUTTONUP, {K::kClick, B::kLeft, S::kUp}},
    {WM_LBUTTONDBLCLK, {K::kDoubleClick, B::kLeft, S::kUp}},
    {WM_RBUTTONDOWN, {K::kClick, B::kRight, S::kDown}},
    {WM_RBUTTONUP, {K::kClick, B::kRight, S::kUp}},
    {WM_RBUTTONDBLCLK, {K::kDoubleClick, B::kRight, S::kUp}},
    {WM_MBUTTONDOWN, {K::kClick, B::kMiddle, S::kDown}},
    {WM_MBUTTONUP, {K::kClick, B::kMiddle, S::kUp}},
    {WM_MBUTTONDBLCLK, {K::kDoubleClick, B::kMiddle, S::kUp}},
    {WM_MOUSEMOVE, {K::kMove, B::kLeft, S::kUp}},
    {NIN_POPUPOPEN, {K::kEnter, B::kLeft, S::kUp}},
    {NIN_POPUPCLOSE, {K::kLeave, B::kLeft, S::kUp}},
};

void on_tray_callback(WPARAM wparam, LPARAM lparam) {
  // Version 4 puts the event in the low word and the anchor in wparam;
  // the older form has only the event in lparam.
  const UINT event = LOWORD(lparam);
  if (g_version_4 && event == WM_CONTEXTMENU) {
    show_menu(POINT{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)});
    return;
  }
  if (!g_version_4 && event == WM_RBUTTONUP) show_menu(pointer_position());
  for (const auto& known : kPointerMessages) {
    if (known.event == event) handle_tray_click(known.pointer, kWindow);
  }
}

}  // namespace

bool build_tray(HWND host, std::string* error) {
  auto fail = [error](const std::string& what) {
    if (error != nullptr) *error = what + ": " + platform::os_error_text(platform::last_os_error());
    return false;
  };
  g_host = host;
  g_menu = CreatePopupMenu();
  if (g_menu == nullptr) return fail("cannot create the tray menu");
  for (const auto& item : kTrayMenu) {
    if (!AppendMenuW(g_menu, MF_STRING, tray_menu_command(item.id),
                     platform::widen(item.text).c_str())) {
      return fail("cannot create the tray menu item \"" + std::string(item.id) + "\"");
    }
  }
  g_icon_size = small_icon_size(host_dpi());
  g_icon = load_icon(g_icon_size);
  if (g_icon == nullptr) return fail("cannot load the tray icon");

  // Also when we run with higher rights than Explorer.
  if (taskbar_created() != 0) {
    ChangeWindowMessageFilterEx(host, taskbar_created(), MSGFLT_ALLOW, nullptr);
  }
  if (add_icon()) return true;
  // Not there yet: the event loop waits for it, so the window and the
  // supervision are not held up meanwhile.
  g_add_deadline = std::chrono::steady_clock::now() + timings().tray_wait;
  if (SetTimer(host, kAddRetryTimer,
               timer_ms(std::min(std::chrono::milliseconds(kAddRetryMs), timings().tray_wait)),
               nullptr) == 0) {
    return fail("cannot add the tray icon");
  }
  return true;
}

bool is_tray_message(UINT message) {
  return message == kTrayCallbackMessage || message == WM_COMMAND || message == WM_TIMER ||
         message == WM_DPICHANGED || message == WM_DISPLAYCHANGE ||
         (message != 0 && message == taskbar_created());
}

bool handle_tray_message(HWND, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kTrayCallbackMessage) {
    on_tray_callback(wparam, lparam);
    return true;
  }
  if (message == WM_COMMAND && HIWORD(wparam) == 0) {
    for (const auto& item : kTrayMenu) {
      if (LOWORD(wparam) == tray_menu_command(item.id)) {
        handle_tray_menu_item(item.id, kWindow);
        return true;
      }
    }
    return false;
  }
  if (message == WM_TIMER && wparam == kAddRetryTimer) {
    retry_waiting_icon();
    return true;
  }
  if (message == WM_DPICHANGED) {
    // The new scaling comes with the message.
    follow_scaling(LOWORD(wparam));
    return true;
  }
  if (message == WM_DISPLAYCHANGE) {
    follow_scaling(host_dpi());
    return false;
  }
  if (taskbar_created() != 0 && message == taskbar_created()) {
    // The notification area has come, or Explorer restarted and forgot the
    // icon (as it does when the scaling changes).
    follow_scaling(host_dpi());
    if (g_add_deadline) {
      retry_waiting_icon();
    } else {
      add_icon();
    }
    return true;
  }
  return false;
}

void remove_tray_icon() {
  if (g_host == nullptr) return;
  NOTIFYICONDATAW data = icon_data();
  Shell_NotifyIconW(NIM_DELETE, &data);
}

}  // namespace korvel
