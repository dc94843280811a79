// What the WebView2 window's page may ask for beyond showing itself. Every
// permission request is denied without a prompt and without being saved in
// the profile, whose next page may belong to another program on the port;
// page_requests words the log, once per kind for each page load. Nothing
// typed into the page is kept for autofill or as a saved password. The
// page's own dialogs (alert, confirm, prompt, the before-unload question)
// come to Korvel: the question of Korvel's own navigation is answered
// "leave" unseen, the rest are shown to the person by Korvel, away from the
// runtime's event (kDialogMessage), one at a time. Main thread only.
#pragma once

#include <windows.h>
// windows.h first: the SDK's header relies on its types.
#include <WebView2.h>

#include <functional>

#include "shell/win32/window_messages.h"

namespace korvel::webview_requests {

// Posted to the window while a page's dialog waits for the person; it
// carries nothing (the dialog waits here).
inline constexpr UINT kDialogMessage = window_messages::kDialog;

struct Hooks {
  // Whether the event still concerns the window's current webview.
  std::function<bool()> current;
  // Whether Korvel's own navigation of the window is under way.
  std::function<bool()> own_navigation;
  // Korvel's own navigation will not go ahead after all: its mark goes.
  std::function<void()> withdraw_own_navigation;
};

// No autofill, no saved passwords, and the page's dialogs come to Korvel.
void set_up(ICoreWebView2Settings* settings);

// Answers `webview`'s permission requests and dialogs, shown in `window`.
// The first failed registration, or S_OK.
HRESULT watch(ICoreWebView2* webview, HWND window, Hooks hooks);

// kDialogMessage: the waiting dialog, owned by `window`, which must outlive it.
void show_dialog(HWND window);

// True while a page's dialog is open: its modal loop runs the window's other
// messages, and nothing may destroy the window meanwhile.
bool dialog_open();

// The webview is let go of: a dialog still waiting is answered as dismissed.
void forget();

}  // namespace korvel::webview_requests
