// The Win32 side of the desktop shell: what the entry, the viewer window and
// the tray share, and the names by which other processes (a second launch,
// the tests) find the running instance. Everything here runs on the main
// thread, except request_exit, which any thread may call.
#pragma once

#include <windows.h>

#include <string>

#include "shell/win32/window_messages.h"

namespace korvel {

// The hidden top-level window that stands for the running instance: a second
// launch finds it by class, the tray reports to it, Explorer's restart
// broadcast reaches it. Top-level rather than message-only, because
// FindWindowW and broadcasts skip message-only windows.
inline constexpr const wchar_t* kHostWindowClass = L"app.korvel.desktop";
// Named after the identifier; "Local\" keeps it to this logon session.
inline constexpr const wchar_t* kSingleInstanceMutex = L"Local\\app.korvel.desktop";

// WM_COPYDATA tag of a second launch's hand-over: its working directory,
// then each argument, every one ended by a NUL.
inline constexpr ULONG_PTR kSecondLaunchCopyData = 0x4b56524c;

// Messages of the host window.
inline constexpr UINT kTrayCallbackMessage = window_messages::kTrayCallback;
inline constexpr UINT kExitMessage = window_messages::kExit;

// Ends the event loop from any thread; the process exits with `status`.
// When the loop cannot be reached, ends the process itself.
void request_exit(int status);

// Writes "error while running Korvel desktop: <reason>" to standard error,
// the debugger and daemon.log, and ends the process with status 101.
[[noreturn]] void end_fatally(const std::string& reason);

// The tray icon and its menu, reporting to `host`. False and `error` set on
// failure. A notification area that is not there yet is asked again after
// this returns, often for the tray wait and then calmly, with one line in
// daemon.log once the wait is over; Korvel runs on without the icon.
bool build_tray(HWND host, std::string* error);

// The host window's share of the tray: its callback message, the menu's
// WM_COMMAND, Explorer's "TaskbarCreated" and the timer of the wait for it.
bool is_tray_message(UINT message);
// True when `message` was one of them.
bool handle_tray_message(HWND host, UINT message, WPARAM wparam, LPARAM lparam);

// Takes the icon out of the notification area before the process ends.
void remove_tray_icon();

}  // namespace korvel
