// Downloads of the viewer window: nothing is saved without the user choosing
// where in the Save dialog, and the runtime's own download panel never shows.
// The dialog never runs inside the runtime's event: the event takes a
// deferral and posts kDownloadMessage to the window, whose procedure hands
// it to ask_where_to_save. One download at a time. Main thread only.
#pragma once

#include <windows.h>
// windows.h first: the SDK's header relies on its types.
#include <WebView2.h>

#include "shell/win32/window_messages.h"

namespace korvel::downloads {

// Posted to the window with a pending download (LPARAM, owned by the message).
inline constexpr UINT kDownloadMessage = window_messages::kDownload;

// DownloadStarting: defers the download to `window`'s kDownloadMessage. One
// that comes while another waits for the user, or that cannot be deferred,
// is cancelled.
void on_download_starting(ICoreWebView2DownloadStartingEventArgs* args, HWND window);

// kDownloadMessage: the Save dialog, owned by `window`, which must outlive
// it; the download goes to the file chosen, or is cancelled. Takes ownership
// of `pending`.
void ask_where_to_save(LPARAM pending, HWND window);

// A kDownloadMessage that will never be handled (its window is going): the
// download is cancelled. Takes ownership of `pending`.
void cancel(LPARAM pending);

// True while the Save dialog is open. Its modal loop runs the window's other
// messages, and nothing may destroy the window meanwhile.
bool dialog_open();

}  // namespace korvel::downloads
