#include "shell/win32/viewer_frame.h"

#include "platform/error.h"
#include "shell/win32/boot_view.h"
#include "shell/win32/viewer_window.h"

namespace korvel::viewer_frame {
namespace {

constexpr int kIconResource = 32512;
constexpr int kDefaultDpi = 96;

// A user32 function that older Windows 10 releases lack, or nullptr: looked
// up at run time, so that a missing import cannot keep the program from
// loading.
template <typename Function>
Function user32_function(const char* name) {
  FARPROC found = GetProcAddress(GetModuleHandleW(L"user32.dll"), name);
  // Through void(*)(), the one function pointer type every other converts from cleanly.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

// The system's scaling, with the screen's own figure where GetDpiForSystem
// is missing.
int system_dpi() {
  if (auto get_dpi = user32_function<UINT(WINAPI*)()>("GetDpiForSystem")) {
    if (UINT dpi = get_dpi(); dpi != 0) return static_cast<int>(dpi);
  }
  HDC screen = GetDC(nullptr);
  int logical = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : kDefaultDpi;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return logical > 0 ? logical : kDefaultDpi;
}

// The scaling of the monitor `window` is on; the system's where Windows
// cannot tell.
int dpi_of(HWND window) {
  if (auto get_dpi = user32_function<UINT(WINAPI*)(HWND)>("GetDpiForWindow")) {
    if (UINT dpi = get_dpi(window); dpi != 0) return static_cast<int>(dpi);
  }
  return system_dpi();
}

// The outer size of a window whose client area is `width` x `height`
// logical pixels, with a frame drawn for `dpi`.
SIZE outer_size(int width, int height, DWORD style, int dpi) {
  RECT r{0, 0, MulDiv(width, dpi, kDefaultDpi), MulDiv(height, dpi, kDefaultDpi)};
  using AdjustForDpi = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  auto adjust = user32_function<AdjustForDpi>("AdjustWindowRectExForDpi");
  if (adjust == nullptr || !adjust(&r, style, FALSE, 0, static_cast<UINT>(dpi))) {
    AdjustWindowRectEx(&r, style, FALSE, 0);
  }
  return {r.right - r.left, r.bottom - r.top};
}

HICON load_icon(int size) {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconResource),
                                       IMAGE_ICON, size, size, LR_DEFAULTCOLOR));
}

bool fail(std::string* error, const std::string& what) {
  *error = what + ": " + platform::os_error_text(platform::last_os_error());
  return false;
}

}  // namespace

bool register_class(WNDPROC procedure, std::string* error) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.hIcon = load_icon(32);
  window_class.hIconSm = load_icon(GetSystemMetrics(SM_CXSMICON));
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // Whatever shows before the content's first frame is the boot page's
  // colour, never a white flash. The system deletes the brush with the class.
  window_class.hbrBackground = CreateSolidBrush(boot_view::kBackground);
  window_class.lpszClassName = kViewerWindowClass;
  if (RegisterClassExW(&window_class) == 0) return fail(error, "cannot register the window class");
  return true;
}

void unregister_class() { UnregisterClassW(kViewerWindowClass, GetModuleHandleW(nullptr)); }

HWND create(DWORD style, int* dpi, std::string* error) {
  const SIZE size = outer_size(kDefaultWidth, kDefaultHeight, style, system_dpi());
  HWND window = CreateWindowExW(0, kViewerWindowClass, kViewerWindowTitle, style, CW_USEDEFAULT,
                                CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) {
    fail(error, "cannot create the window \"main\"");
    return nullptr;
  }
  // Windows places it on a monitor whose scaling may not be the system's:
  // the logical size holds there.
  *dpi = dpi_of(window);
  const SIZE there = outer_size(kDefaultWidth, kDefaultHeight, style, *dpi);
  if (there.cx != size.cx || there.cy != size.cy) {
    SetWindowPos(window, nullptr, 0, 0, there.cx, there.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // Also for the title bar and Alt+Tab, which some systems take from the window only.
  const auto big = GetClassLongPtrW(window, GCLP_HICON);
  const auto small = GetClassLongPtrW(window, GCLP_HICONSM);
  SendMessageW(window, WM_SETICON, ICON_BIG, static_cast<LPARAM>(big));
  SendMessageW(window, WM_SETICON, ICON_SMALL, static_cast<LPARAM>(small));
  return window;
}

void limit_size(MINMAXINFO* info, DWORD style, int dpi) {
  const SIZE minimum = outer_size(kMinWidth, kMinHeight, style, dpi);
  info->ptMinTrackSize = {minimum.cx, minimum.cy};
}

void take_suggested_rect(HWND window, LPARAM suggested) {
  const auto* r = reinterpret_cast<const RECT*>(suggested);
  SetWindowPos(window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

void bring_to_front(HWND window) {
  ShowWindow(window, SW_SHOW);
  if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
  if (SetForegroundWindow(window) && GetForegroundWindow() == window) return;
  // Another program holds the foreground and Windows won't hand it over:
  // share its input state for a moment, which lifts that lock.
  HWND foreground = GetForegroundWindow();
  const DWORD theirs = foreground != nullptr ? GetWindowThreadProcessId(foreground, nullptr) : 0;
  const DWORD ours = GetCurrentThreadId();
  if (theirs != 0 && theirs != ours && AttachThreadInput(ours, theirs, TRUE)) {
    BringWindowToTop(window);
    SetForegroundWindow(window);
    AttachThreadInput(ours, theirs, FALSE);
  }
}

}  // namespace korvel::viewer_frame
