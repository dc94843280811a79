/*
 * Carries a download from the runtime's event to a Save dialog run later from the window's message
 * queue. on_download_starting packs the event's arguments and deferral into a PendingDownload and
 * posts its pointer; ask_where_to_save or cancel takes it back, sets the outcome and frees it.
 * g_waiting spans that whole path, g_dialog_open only the dialog.
 */
#include "shell/win32/downloads.h"

#include <commdlg.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <string>

#include "shell/win32/com.h"
#include "supervisor/log.h"

namespace korvel::downloads {
namespace {

struct PendingDownload {
  com::Ptr<ICoreWebView2DownloadStartingEventArgs> args;
  com::Ptr<ICoreWebView2Deferral> deferral;

  // The runtime holds the download until the deferral is completed.
  ~PendingDownload() {
    if (deferral) deferral->Complete();
  }
};

// From a download's event until its dialog has closed.
bool g_waiting = false;
bool g_dialog_open = false;

}  // namespace

void on_download_starting(ICoreWebView2DownloadStartingEventArgs* args, HWND window) {
  // Our dialog, not the runtime's panel.
  args->put_Handled(TRUE);
  if (g_waiting) {
    append_log_line("the viewer window cancelled a download while another waits for the user");
    args->put_Cancel(TRUE);
    return;
  }
  auto pending = std::make_unique<PendingDownload>();
  pending->args = com::Ptr<ICoreWebView2DownloadStartingEventArgs>::share(args);
  if (FAILED(args->GetDeferral(pending->deferral.put())) ||
      !PostMessageW(window, kDownloadMessage, 0, reinterpret_cast<LPARAM>(pending.get()))) {
    args->put_Cancel(TRUE);
    return;
  }
  // The posted message owns the object from here. On the failure path above, `pending` still does,
  // and completes any deferral after the cancel.
  pending.release();
  g_waiting = true;
}

void ask_where_to_save(LPARAM raw, HWND window) {
  std::unique_ptr<PendingDownload> pending(reinterpret_cast<PendingDownload*>(raw));
  com::TaskString suggested;
  pending->args->get_ResultFilePath(suggested.put());
  std::wstring file(32768, L'\0');
  // At most 32767 characters are copied over the zeros, so the buffer stays terminated.
  file.replace(0, std::min(file.size() - 1, std::wcslen(suggested.get())), suggested.get());
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = window;
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = static_cast<DWORD>(file.size());
  dialog.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER;
  g_dialog_open = true;
  const bool chosen = GetSaveFileNameW(&dialog) != FALSE;
  g_dialog_open = false;
  g_waiting = false;
  if (chosen) {
    pending->args->put_ResultFilePath(file.c_str());
  } else {
    pending->args->put_Cancel(TRUE);
  }
}

void cancel(LPARAM raw) {
  std::unique_ptr<PendingDownload> pending(reinterpret_cast<PendingDownload*>(raw));
  pending->args->put_Cancel(TRUE);
  g_waiting = false;
}

bool dialog_open() { return g_dialog_open; }

}  // namespace korvel::downloads
