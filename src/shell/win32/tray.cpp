#include "shell/win32/tray.h"

#include <windows.h>
// windows.h first: the other system headers rely on its types.
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/wide_text_win32.h"
#include "shell/win32/shell.h"
#include "shell/win32/viewer_window.h"
#include "supervisor/log.h"
#include "supervisor/timings.h"

namespace korvel {
namespace {

constexpr int kIconResource = 32512;
constexpr int kIconSize = 32;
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
  g_icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconResource),
                                         IMAGE_ICON, kIconSize, kIconSize, LR_DEFAULTCOLOR));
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
  if (taskbar_created() != 0 && message == taskbar_created()) {
    // The notification area has come, or Explorer restarted and forgot the icon.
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
