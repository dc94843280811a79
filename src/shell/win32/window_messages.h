// Every message Korvel posts to one of its own windows, in one table: its
// number, the window it goes to, and whether its LPARAM carries heap data
// that must be let go of should the window go first. A window that can go
// before the program ends sweeps its queue when it does; the check below
// makes the compiler refuse a sweep that misses a message carrying heap data.
#pragma once

#include <windows.h>

#include <algorithm>
#include <span>

namespace korvel::window_messages {

enum class Window {
  kHost,     // the hidden host window of the tray; lives as long as the program
  kNative,   // the native viewer window; lives as long as the program
  kWebView,  // the WebView2 window; goes when the native window takes over
};

struct PostedMessage {
  UINT number;
  Window to;
  bool carries_heap;  // LPARAM owns heap data
};

// The tray icon's notifications (from the shell; nothing to let go of).
inline constexpr UINT kTrayCallback = WM_APP + 1;
// The program ends (WPARAM: the exit status).
inline constexpr UINT kExit = WM_APP + 2;
// The native window's boot command came back (LPARAM: a heap CommandOutcome).
inline constexpr UINT kBootOutcome = WM_APP + 10;
// A command's answer on its way to the page (LPARAM: the bridge's heap answer).
inline constexpr UINT kAnswer = WM_APP + 20;
// Teardown after a failure, away from the WebView2 callback that saw it
// (LPARAM: a heap std::string with the reason).
inline constexpr UINT kHandOver = WM_APP + 21;
// A deferred download waits for the Save dialog (LPARAM: the heap request).
inline constexpr UINT kDownload = WM_APP + 22;
// A new environment and controller in place of the current ones.
inline constexpr UINT kRestart = WM_APP + 23;
// The old browser process let go of the profile: the new environment starts.
inline constexpr UINT kStart = WM_APP + 24;
// The window has just been shown.
inline constexpr UINT kShown = WM_APP + 25;
// The watchdog's word on who answers on the daemon port (WPARAM: the
// PortStanding).
inline constexpr UINT kPortStanding = WM_APP + 26;
// A hidden window of a link has done its work: it is closed, away from its
// own event.
inline constexpr UINT kLinkCaught = WM_APP + 27;
// A page's dialog waits for the person (nothing to let go of: it waits in
// webview_requests).
inline constexpr UINT kDialog = WM_APP + 28;

inline constexpr PostedMessage kPosted[] = {
    {kTrayCallback, Window::kHost, false},  {kExit, Window::kHost, false},
    {kBootOutcome, Window::kNative, true},  {kAnswer, Window::kWebView, true},
    {kHandOver, Window::kWebView, true},      {kDownload, Window::kWebView, true},
    {kRestart, Window::kWebView, false},    {kStart, Window::kWebView, false},
    {kShown, Window::kWebView, false},      {kPortStanding, Window::kWebView, false},
    {kLinkCaught, Window::kWebView, false}, {kDialog, Window::kWebView, false},
};

// The lowest and highest number posted to `window`: the range its sweep reads.
constexpr UINT first_posted_to(Window window) {
  UINT first = ~0u;
  for (const auto& message : kPosted) {
    if (message.to == window) first = std::min(first, message.number);
  }
  return first;
}
constexpr UINT last_posted_to(Window window) {
  UINT last = 0;
  for (const auto& message : kPosted) {
    if (message.to == window) last = std::max(last, message.number);
  }
  return last;
}

// How a sweep lets go of one kind of message.
struct Release {
  UINT number;
  void (*let_go)(LPARAM);
};

// True when `releases` lets go of every message posted to `window` that
// carries heap data, and of nothing else.
constexpr bool sweep_is_complete(Window window, std::span<const Release> releases) {
  for (const auto& message : kPosted) {
    if (message.to != window) continue;
    const bool released = std::any_of(releases.begin(), releases.end(), [&](const Release& r) {
      return r.number == message.number;
    });
    if (released != message.carries_heap) return false;
  }
  return std::all_of(releases.begin(), releases.end(), [&](const Release& r) {
    return std::any_of(std::begin(kPosted), std::end(kPosted), [&](const PostedMessage& m) {
      return m.number == r.number && m.to == window;
    });
  });
}

// Removes every message still queued for `window` (posted to it as
// `kind`), letting go of what each carries as `releases` says.
void sweep(HWND window, Window kind, std::span<const Release> releases);

}  // namespace korvel::window_messages
