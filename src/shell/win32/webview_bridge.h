// The boot page's way to the host in the WebView2 window: a script added to
// every document before its own scripts gives pages of the application's
// origin `window.korvel.invoke(name, args)`; calls arrive over the webview's
// message channel and every call is answered exactly once. The host command
// runs on a worker thread of its own and its answer comes back to the main
// thread as a posted message. Main thread only, except where noted.
#pragma once

#include <windows.h>
// windows.h first: the SDK's header relies on its types.
#include <WebView2.h>

#include <string>
#include <string_view>

#include "shell/win32/window_messages.h"

namespace korvel::webview_bridge {

// The application's own origin: the boot page lives here, served by the
// program itself, and only its top-level document may call the host.
inline constexpr std::wstring_view kAppOrigin = L"https://app.korvel.desktop";
inline constexpr const wchar_t* kBootPageUri = L"https://app.korvel.desktop/index.html";

// Posted to the window with an answer from the worker (LPARAM, owned by the
// message).
inline constexpr UINT kAnswerMessage = window_messages::kAnswer;

// True for an address of a document of the application's origin.
bool is_app_address(std::wstring_view uri);

// True while `webview` shows a document of the application's origin.
bool shows_app_document(ICoreWebView2* webview);

// The script for AddScriptToExecuteOnDocumentCreated.
std::wstring page_script();

// One message from the page (WebMessageReceived). `window` receives the
// answer of a command that has to wait.
void on_message(ICoreWebView2* webview, ICoreWebView2WebMessageReceivedEventArgs* args,
                HWND window);

// The window refused a top-level navigation: the boot page, if it is the
// document shown, leaves "Connecting…" for its failed state.
void tell_navigation_refused(ICoreWebView2* webview);

// kAnswerMessage: sends the answer on to the page, if the page that asked is
// still there. Takes ownership of `answer`; `webview` may be null.
void deliver_answer(ICoreWebView2* webview, LPARAM answer);

}  // namespace korvel::webview_bridge
