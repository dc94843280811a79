// A Korvel as Setup meets one it can do nothing about (one that runs
// elevated): its host window is there but never answers, and its process
// cannot be opened, so it can be neither asked nor made to end. It ends
// when the event the test names is set, or after five minutes.
//   unanswering_korvel.exe EVENT_NAME
#include <windows.h>
// windows.h first: aclapi.h relies on its types.
#include <aclapi.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  HANDLE done = OpenEventW(SYNCHRONIZE, FALSE, argv[1]);
  if (done == nullptr) return 3;
  // An empty access list: no one may open this process.
  ACL empty;
  if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION) ||
      SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT,
                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                      nullptr, &empty, nullptr) != ERROR_SUCCESS) {
    return 4;
  }
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"app.korvel.desktop";
  if (RegisterClassExW(&window_class) == 0 ||
      CreateWindowExW(WS_EX_TOOLWINDOW, window_class.lpszClassName, window_class.lpszClassName,
                      WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, window_class.hInstance,
                      nullptr) == nullptr) {
    return 5;
  }
  // The thread that owns the window waits here and never reads a message.
  WaitForSingleObject(done, 5 * 60 * 1000);
  return 0;
}
