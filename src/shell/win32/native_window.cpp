// The native viewer window: the boot page's states drawn with GDI, the viewer
// opened in the default browser.
#include "shell/win32/native_window.h"

#include <windows.h>
// windows.h first: the other system headers rely on its types.
#include <commctrl.h>

#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "daemon_client/viewer_url.h"
#include "platform/error.h"
#include "shell/boot_command.h"
#include "shell/boot_texts.h"
#include "shell/bridge.h"
#include "shell/win32/boot_view.h"
#include "shell/win32/viewer_frame.h"
#include "shell/win32/window_messages.h"

namespace korvel::native_window {
namespace {

constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;

// Carries a heap CommandOutcome from the worker; the window takes ownership.
constexpr UINT kBootOutcomeMessage = window_messages::kBootOutcome;
constexpr UINT_PTR kSpinnerTimer = 1;
constexpr UINT_PTR kHideTimer = 2;
constexpr UINT kSpinnerFrameMs = 30;
// Long enough to read "Connecting…" while the browser comes up.
constexpr UINT kHideDelayMs = 800;
constexpr int kStatusControl = 1;
constexpr int kRetryControl = 2;
constexpr int kHintControl = 3;

enum class BootState { kStarting, kConnecting, kFailed };

// Main thread only.
struct Viewer {
  HWND window = nullptr;
  HWND status = nullptr;
  HWND retry = nullptr;
  HWND hint = nullptr;
  int dpi = 96;
  boot_view::Fonts fonts;
  HBRUSH background = nullptr;
  boot_view::Layout layout{};
  BootState state = BootState::kStarting;
  bool spinning = false;
  ULONGLONG spinner_epoch = 0;
  bool sequence_running = false;
  bool close_hides = false;
  bool retry_hover = false;
};
Viewer g_viewer;

bool is_waiting() { return g_viewer.state != BootState::kFailed; }

void lay_out() {
  RECT client;
  GetClientRect(g_viewer.window, &client);
  HDC dc = GetDC(g_viewer.window);
  if (dc == nullptr) return;
  g_viewer.layout = boot_view::lay_out(client, g_viewer.dpi, !is_waiting(), dc, g_viewer.fonts);
  ReleaseDC(g_viewer.window, dc);
  auto place = [](HWND control, const RECT& r) {
    MoveWindow(control, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
  };
  place(g_viewer.status, g_viewer.layout.status);
  if (!is_waiting()) {
    place(g_viewer.retry, g_viewer.layout.retry);
    place(g_viewer.hint, g_viewer.layout.hint);
  }
}

void set_spinning(bool on) {
  if (on == g_viewer.spinning) return;
  g_viewer.spinning = on;
  if (on) {
    g_viewer.spinner_epoch = GetTickCount64();
    SetTimer(g_viewer.window, kSpinnerTimer, kSpinnerFrameMs, nullptr);
  } else {
    KillTimer(g_viewer.window, kSpinnerTimer);
  }
}

void set_state(BootState state) {
  g_viewer.state = state;
  const bool failed = state == BootState::kFailed;
  lay_out();
  if (!failed && GetFocus() == g_viewer.retry) SetFocus(g_viewer.window);
  ShowWindow(g_viewer.retry, failed ? SW_SHOW : SW_HIDE);
  ShowWindow(g_viewer.hint, failed ? SW_SHOW : SW_HIDE);
  if (failed && GetForegroundWindow() == g_viewer.window) SetFocus(g_viewer.retry);
  set_spinning(!failed);
  // The status line last: whoever reads it finds the rest of the state in place.
  SetWindowTextW(g_viewer.status,
                 boot_view::text(state == BootState::kStarting     ? boot_texts::kStarting
                                 : state == BootState::kConnecting ? boot_texts::kConnecting
                                                                   : boot_texts::kFailed)
                     .c_str());
  InvalidateRect(g_viewer.window, nullptr, FALSE);
}

// The hop from the boot command's worker back to the window's thread. A null
// outcome stands for one that could not be allocated: a failure.
void hop_to_window(void* context, CommandOutcome&& result) {
  HWND window = static_cast<HWND>(context);
  auto* outcome = new (std::nothrow) CommandOutcome(std::move(result));
  // The queue is full only for a moment; the outcome must not be lost, or the
  // window would wait for it forever.
  while (!PostMessageW(window, kBootOutcomeMessage, 0, reinterpret_cast<LPARAM>(outcome))) {
    if (!IsWindow(window)) {
      delete outcome;
      return;
    }
    Sleep(50);
  }
}

void start_boot_sequence() {
  KillTimer(g_viewer.window, kHideTimer);
  if (g_viewer.sequence_running) return;
  set_state(BootState::kStarting);
  g_viewer.sequence_running = true;
  bridge::run_on_worker(hop_to_window, g_viewer.window);
}

void on_boot_outcome(CommandOutcome* raw) {
  std::unique_ptr<CommandOutcome> outcome(raw);
  g_viewer.sequence_running = false;
  if (!outcome || !outcome->ok) {
    set_state(BootState::kFailed);
    return;
  }
  // The browser opens only for someone looking at the window: not at login,
  // not after the user has closed it again.
  if (!IsWindowVisible(g_viewer.window)) {
    set_spinning(false);
    return;
  }
  set_state(BootState::kConnecting);
  UpdateWindow(g_viewer.window);
  hand_url_to_browser(outcome->text);
  SetTimer(g_viewer.window, kHideTimer, kHideDelayMs, nullptr);
}

void paint(HWND window) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(window, &ps);
  if (dc == nullptr) return;
  RECT client;
  GetClientRect(window, &client);
  // Drawn off screen and copied in one go, so the turning spinner doesn't flicker.
  HDC buffer = CreateCompatibleDC(dc);
  HBITMAP bitmap = CreateCompatibleBitmap(dc, client.right, client.bottom);
  if (buffer != nullptr && bitmap != nullptr) {
    HGDIOBJ old = SelectObject(buffer, bitmap);
    FillRect(buffer, &client, g_viewer.background);
    boot_view::paint_logo(buffer, g_viewer.layout.logo);
    if (is_waiting()) {
      const auto elapsed = (GetTickCount64() - g_viewer.spinner_epoch) % boot_view::kSpinnerTurnMs;
      boot_view::paint_spinner(buffer, g_viewer.layout.spinner, g_viewer.dpi,
                               360.0 * static_cast<double>(elapsed) / boot_view::kSpinnerTurnMs);
    }
    BitBlt(dc, ps.rcPaint.left, ps.rcPaint.top, ps.rcPaint.right - ps.rcPaint.left,
           ps.rcPaint.bottom - ps.rcPaint.top, buffer, ps.rcPaint.left, ps.rcPaint.top, SRCCOPY);
    SelectObject(buffer, old);
  }
  if (bitmap != nullptr) DeleteObject(bitmap);
  if (buffer != nullptr) DeleteDC(buffer);
  EndPaint(window, &ps);
}

// Moved to a monitor of another scaling: the page is drawn afresh for it,
// in the rectangle Windows suggests.
void change_scaling(int dpi, LPARAM suggested) {
  g_viewer.dpi = dpi;
  boot_view::Fonts old = g_viewer.fonts;
  g_viewer.fonts = boot_view::create_fonts(dpi);
  const std::pair<HWND, HFONT> controls[] = {{g_viewer.status, g_viewer.fonts.status},
                                             {g_viewer.retry, g_viewer.fonts.button},
                                             {g_viewer.hint, g_viewer.fonts.hint}};
  for (const auto& [control, font] : controls) {
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  }
  boot_view::delete_fonts(old);
  viewer_frame::take_suggested_rect(g_viewer.window, suggested);
  lay_out();
  InvalidateRect(g_viewer.window, nullptr, FALSE);
}

// The Retry button's own messages: hover colour, pointer cursor, Enter.
LRESULT CALLBACK retry_proc(HWND button, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR,
                            DWORD_PTR) {
  switch (message) {
    case WM_MOUSEMOVE:
      if (!g_viewer.retry_hover) {
        g_viewer.retry_hover = true;
        TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, button, 0};
        TrackMouseEvent(&track);
        InvalidateRect(button, nullptr, FALSE);
      }
      break;
    case WM_MOUSELEAVE:
      g_viewer.retry_hover = false;
      InvalidateRect(button, nullptr, FALSE);
      break;
    case WM_SETCURSOR:
      SetCursor(LoadCursorW(nullptr, IDC_HAND));
      return TRUE;
    case WM_KEYDOWN:
      if (wparam == VK_RETURN) {
        SendMessageW(button, BM_CLICK, 0, 0);
        return 0;
      }
      break;
  }
  return DefSubclassProc(button, message, wparam, lparam);
}

LRESULT CALLBACK viewer_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      if (!g_viewer.close_hides) break;
      hide();
      return 0;
    case WM_GETMINMAXINFO:
      viewer_frame::limit_size(reinterpret_cast<MINMAXINFO*>(lparam), kStyle, g_viewer.dpi);
      return 0;
    case WM_SIZE:
      if (g_viewer.status != nullptr) lay_out();
      return 0;
    case WM_DPICHANGED:
      change_scaling(HIWORD(wparam), lparam);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      paint(window);
      return 0;
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wparam);
      SetTextColor(dc, reinterpret_cast<HWND>(lparam) == g_viewer.hint ? boot_view::kHintText
                                                                       : boot_view::kStatusText);
      SetBkColor(dc, boot_view::kBackground);
      return reinterpret_cast<LRESULT>(g_viewer.background);
    }
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
      if (item->CtlID != kRetryControl) break;
      const bool focused = (item->itemState & ODS_FOCUS) && !(item->itemState & ODS_NOFOCUSRECT);
      boot_view::paint_button(item->hDC, item->rcItem, g_viewer.dpi, g_viewer.fonts.button,
                              g_viewer.retry_hover, focused);
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wparam) == kRetryControl && HIWORD(wparam) == BN_CLICKED) start_boot_sequence();
      return 0;
    case WM_SETFOCUS:
      if (IsWindowVisible(g_viewer.retry)) SetFocus(g_viewer.retry);
      return 0;
    case WM_TIMER:
      if (wparam == kSpinnerTimer) {
        InvalidateRect(window, &g_viewer.layout.spinner, FALSE);
      } else if (wparam == kHideTimer) {
        hide();
      }
      return 0;
    case kBootOutcomeMessage:
      on_boot_outcome(reinterpret_cast<CommandOutcome*>(lparam));
      return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

HWND create_control(const wchar_t* window_class, const wchar_t* text, DWORD style, int id,
                    HFONT font) {
  HWND control = CreateWindowExW(0, window_class, text, WS_CHILD | style, 0, 0, 0, 0,
                                 g_viewer.window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 GetModuleHandleW(nullptr), nullptr);
  if (control != nullptr) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return control;
}

}  // namespace

bool create(bool autostarted, std::string* error) {
  if (g_viewer.window != nullptr) {
    if (error != nullptr) *error = "the window \"main\" already exists";
    return false;
  }
  if (!viewer_frame::register_class(viewer_proc, error)) return false;
  g_viewer.background = CreateSolidBrush(boot_view::kBackground);
  g_viewer.window = viewer_frame::create(kStyle, &g_viewer.dpi, error);
  if (g_viewer.window == nullptr) return false;
  g_viewer.fonts = boot_view::create_fonts(g_viewer.dpi);

  g_viewer.status = create_control(L"STATIC", boot_view::text(boot_texts::kStarting).c_str(),
                                   WS_VISIBLE | SS_CENTER | SS_NOPREFIX, kStatusControl,
                                   g_viewer.fonts.status);
  g_viewer.retry = create_control(L"BUTTON", boot_view::text(boot_texts::kRetry).c_str(),
                                  WS_TABSTOP | BS_OWNERDRAW, kRetryControl, g_viewer.fonts.button);
  g_viewer.hint = create_control(L"STATIC", boot_view::hint().c_str(), SS_CENTER | SS_NOPREFIX,
                                 kHintControl, g_viewer.fonts.hint);
  if (g_viewer.status == nullptr || g_viewer.retry == nullptr || g_viewer.hint == nullptr) {
    *error = "cannot create the window's controls: " +
             platform::os_error_text(platform::last_os_error());
    return false;
  }
  SetWindowSubclass(g_viewer.retry, retry_proc, 0, 0);
  // Focus rectangles only once the user works with the keyboard.
  SendMessageW(g_viewer.window, WM_CHANGEUISTATE, MAKEWPARAM(UIS_INITIALIZE, 0), 0);
  lay_out();

  // At login nothing runs here: the watchdog brings the daemon up, and the
  // window's work starts when the user first shows it.
  if (!autostarted) {
    start_boot_sequence();
    ShowWindow(g_viewer.window, SW_SHOWDEFAULT);
    UpdateWindow(g_viewer.window);
  }
  return true;
}

HWND handle() { return g_viewer.window; }

void set_close_hides() { g_viewer.close_hides = true; }

void prepare_to_show() {
  // The state is reset before the window appears, so it never shows a stale one.
  if (g_viewer.window != nullptr) start_boot_sequence();
}

void hide() {
  if (g_viewer.window == nullptr) return;
  KillTimer(g_viewer.window, kHideTimer);
  ShowWindow(g_viewer.window, SW_HIDE);
  // A running sequence keeps its spinner for when the window comes back.
  if (!g_viewer.sequence_running) set_spinning(false);
}

}  // namespace korvel::native_window
