#include "shell/win32/viewer_frame.h"

#include "platform/error.h"
#include "shell/win32/viewer_window.h"

namespace korvel::viewer_frame {
namespace {

constexpr int kIconResource = 32512;

// The outer size of a window whose client area is `width` x `height`
// logical pixels.
SIZE outer_size(int width, int height, DWORD style, int dpi) {
  RECT r{0, 0, MulDiv(width, dpi, 96), MulDiv(height, dpi, 96)};
  AdjustWindowRectEx(&r, style, FALSE, 0);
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

// GetDpiForSystem is newer than the first Windows 10 releases: looked up at
// run time, with the screen's own figure as the fall-back.
int system_dpi() {
  using GetDpi = UINT(WINAPI*)();
  FARPROC found = GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForSystem");
  if (auto get_dpi = reinterpret_cast<GetDpi>(reinterpret_cast<void (*)()>(found))) {
    if (UINT dpi = get_dpi(); dpi != 0) return static_cast<int>(dpi);
  }
  HDC screen = GetDC(nullptr);
  int logical = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSX) : 96;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return logical > 0 ? logical : 96;
}

bool register_class(WNDPROC procedure, std::string* error) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.hIcon = load_icon(32);
  window_class.hIconSm = load_icon(GetSystemMetrics(SM_CXSMICON));
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = kViewerWindowClass;
  if (RegisterClassExW(&window_class) == 0) return fail(error, "cannot register the window class");
  return true;
}

void unregister_class() { UnregisterClassW(kViewerWindowClass, GetModuleHandleW(nullptr)); }

HWND create(DWORD style, int dpi, std::string* error) {
  const SIZE size = outer_size(kDefaultWidth, kDefaultHeight, style, dpi);
  HWND window = CreateWindowExW(0, kViewerWindowClass, kViewerWindowTitle, style, CW_USEDEFAULT,
                                CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (window == nullptr) {
    fail(error, "cannot create the window \"main\"");
    return nullptr;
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
