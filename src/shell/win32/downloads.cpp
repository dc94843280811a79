#include "shell/win32/downloads.h"

#include <commdlg.h>

#include <algorithm>
#include <cwchar>
#include <memory>
#include <string>

#include "shell/win32/com.h"

namespace korvel::downloads {
namespace {

struct PendingDownload {
  com::Ptr<ICoreWebView2DownloadStartingEventArgs> args;
  com::Ptr<ICoreWebView2Deferral> deferral;
};

}  // namespace

void on_download_starting(ICoreWebView2DownloadStartingEventArgs* args, HWND window) {
  auto pending = std::make_unique<PendingDownload>();
  pending->args = com::Ptr<ICoreWebView2DownloadStartingEventArgs>::share(args);
  if (FAILED(args->GetDeferral(pending->deferral.put())) ||
      !PostMessageW(window, kDownloadMessage, 0, reinterpret_cast<LPARAM>(pending.get()))) {
    args->put_Cancel(TRUE);
    return;
  }
  pending.release();
}

void ask_where_to_save(LPARAM raw, HWND window) {
  std::unique_ptr<PendingDownload> pending(reinterpret_cast<PendingDownload*>(raw));
  com::TaskString suggested;
  pending->args->get_ResultFilePath(suggested.put());
  std::wstring file(32768, L'\0');
  file.replace(0, std::min(file.size() - 1, std::wcslen(suggested.get())), suggested.get());
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = window;
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = static_cast<DWORD>(file.size());
  dialog.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_EXPLORER;
  if (GetSaveFileNameW(&dialog)) {
    pending->args->put_ResultFilePath(file.c_str());
  } else {
    pending->args->put_Cancel(TRUE);
  }
  pending->deferral->Complete();
}

}  // namespace korvel::downloads
