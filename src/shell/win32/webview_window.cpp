#include "shell/win32/webview_window.h"

#include <windows.h>
// windows.h first: the other system headers rely on its types.
#include <commdlg.h>
#include <shlwapi.h>

#include <memory>
#include <string_view>

#include "daemon_client/viewer_url.h"
#include "platform/environment.h"
#include "platform/wide_text_win32.h"
#include "shell/manifest.h"
#include "shell/navigation_policy.h"
#include "shell/win32/com.h"
#include "shell/win32/viewer_frame.h"
#include "shell/win32/webview_bridge.h"
#include "supervisor/log.h"
#include "supervisor/state_files.h"

namespace korvel::webview_window {
namespace {

using webview_bridge::is_app_address;

const std::string kBootPage = platform::narrow(webview_bridge::kBootPageUri);

constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
// Teardown after a failure, away from the WebView2 callback that saw it
// (LPARAM: a heap std::string with the reason).
constexpr UINT kGiveUpMessage = WM_APP + 21;
// A download waiting for the user to pick where it goes (LPARAM: PendingDownload).
constexpr UINT kDownloadMessage = WM_APP + 22;
// The browser process ended and took the controller with it.
constexpr UINT kRestartMessage = WM_APP + 23;
// A browser process that keeps ending makes the native window take over:
// this many restarts within kRestartWindowMs.
constexpr int kMaxQuickRestarts = 3;
constexpr ULONGLONG kRestartWindowMs = 60'000;
// The boot page, compiled in from frontend/index.html.
constexpr const wchar_t* kBootPageResource = L"BOOT_PAGE";

struct PendingDownload {
  com::Ptr<ICoreWebView2DownloadStartingEventArgs> args;
  com::Ptr<ICoreWebView2Deferral> deferral;
};

// Main thread only.
struct WebView {
  HWND window = nullptr;
  int dpi = 96;
  bool close_hides = false;
  bool gave_up = false;
  int quick_restarts = 0;
  ULONGLONG first_quick_restart = 0;
  WebView2Loader loader;
  FailureHandler on_failure = nullptr;
  com::Ptr<ICoreWebView2Environment> environment;
  com::Ptr<ICoreWebView2Controller> controller;
  com::Ptr<ICoreWebView2> webview;
};
WebView g_view;

std::string_view boot_page() {
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC found = FindResourceW(module, kBootPageResource, RT_RCDATA);
  HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
  const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (bytes == nullptr) return {};
  return {static_cast<const char*>(bytes), SizeofResource(module, found)};
}

// Web pages go to the default browser, never with a login code; files and
// other programs' protocols go nowhere.
void hand_to_browser(std::wstring_view uri) {
  const std::string address = platform::narrow(uri);
  if (is_web_address(address)) {
    hand_url_to_browser(without_login_code(address));
  } else {
    append_log_line("the viewer window did not open an address of the scheme \"" +
                    address.substr(0, address.find(':')) + "\"");
  }
}

// From a WebView2 callback: the rest happens once the callback has returned.
void give_up(const std::string& reason) {
  if (g_view.gave_up) return;
  g_view.gave_up = true;
  PostMessageW(g_view.window, kGiveUpMessage, 0, reinterpret_cast<LPARAM>(new std::string(reason)));
}

void fit_to_window() {
  if (!g_view.controller) return;
  RECT client{};
  GetClientRect(g_view.window, &client);
  g_view.controller->put_Bounds(client);
}

// Out of sight the engine may give memory back, while the viewer's scripts
// and its connection keep running (suspending the page would pause them).
void set_page_visible(bool visible) {
  if (g_view.controller) g_view.controller->put_IsVisible(visible ? TRUE : FALSE);
  if (auto memory = g_view.webview.query<ICoreWebView2_19>(IID_ICoreWebView2_19)) {
    memory->put_MemoryUsageTargetLevel(visible ? COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL
                                               : COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW);
  }
}

void load_boot_page() {
  if (g_view.webview) g_view.webview->Navigate(webview_bridge::kBootPageUri);
}

// Events of a webview already let go of (after its browser process ended)
// may still arrive; only the current one's count.
bool is_current(ICoreWebView2* sender) {
  return sender != nullptr && sender == g_view.webview.get() && g_view.environment;
}

void serve_app_resource(ICoreWebView2WebResourceRequestedEventArgs* args) {
  com::Ptr<ICoreWebView2WebResourceRequest> request;
  com::TaskString uri;
  if (FAILED(args->get_Request(request.put())) || FAILED(request->get_Uri(uri.put()))) return;
  std::wstring_view address = uri.get();
  if (!is_app_address(address)) return;
  address = address.substr(webview_bridge::kAppOrigin.size());
  address = address.substr(0, address.find_first_of(L"?#"));
  const std::string_view page = address == L"/index.html" ? boot_page() : std::string_view();
  com::Ptr<IStream> body;
  if (!page.empty()) {
    body = com::Ptr<IStream>::adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(page.data()),
                                                      static_cast<UINT>(page.size())));
  }
  com::Ptr<ICoreWebView2WebResourceResponse> response;
  const HRESULT made =
      body ? g_view.environment->CreateWebResourceResponse(
                 body.get(), 200, L"OK",
                 L"Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store",
                 response.put())
           : g_view.environment->CreateWebResourceResponse(
                 nullptr, 404, L"Not Found", L"Content-Type: text/plain", response.put());
  if (SUCCEEDED(made)) args->put_Response(response.get());
}

void on_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
  com::TaskString uri;
  if (FAILED(args->get_Uri(uri.put()))) return;
  const std::string address = platform::narrow(uri.get());
  const auto target = navigation_target(address, kBootPage, read_daemon_port());
  if (target == NavigationTarget::kWindow) return;
  args->put_Cancel(TRUE);
  // The app's origin has nothing else to show, here or in a browser.
  if (!is_app_address(uri.get())) hand_to_browser(uri.get());
}

void on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args) {
  // Handled without a new webview: no window opens here.
  args->put_Handled(TRUE);
  com::TaskString uri;
  if (SUCCEEDED(args->get_Uri(uri.put()))) hand_to_browser(uri.get());
}

void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
  args->get_ProcessFailedKind(&kind);
  const std::string which = std::to_string(static_cast<int>(kind));
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      // The controller went with it: a new environment and a new page.
      append_log_line("the viewer window's WebView2 browser process ended; starting it again");
      PostMessageW(g_view.window, kRestartMessage, 0, 0);
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      append_log_line("the viewer window's web page process failed (kind " + which +
                      "); loading the boot page again");
      load_boot_page();
      break;
    default:
      // WebView2 brings these helper processes back by itself.
      append_log_line("a WebView2 helper process of the viewer window ended (kind " + which + ")");
      break;
  }
}

// Registered through a deferral and answered later: a modal dialog must not
// run inside the event.
void on_download_starting(ICoreWebView2DownloadStartingEventArgs* args) {
  auto pending = std::make_unique<PendingDownload>();
  pending->args = com::Ptr<ICoreWebView2DownloadStartingEventArgs>::share(args);
  if (FAILED(args->GetDeferral(pending->deferral.put())) ||
      !PostMessageW(g_view.window, kDownloadMessage, 0, reinterpret_cast<LPARAM>(pending.get()))) {
    args->put_Cancel(TRUE);
    return;
  }
  pending.release();
}

// Nothing is saved without the user choosing where.
void ask_where_to_save(PendingDownload* raw) {
  std::unique_ptr<PendingDownload> pending(raw);
  com::TaskString suggested;
  pending->args->get_ResultFilePath(suggested.put());
  std::wstring file(32768, L'\0');
  file.replace(0, std::min(file.size() - 1, std::wcslen(suggested.get())), suggested.get());
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = g_view.window;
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

template <typename Interface, const IID& kIid, typename Function>
com::Ptr<Interface> handler(Function function) {
  return com::make_handler<Interface, kIid>(std::move(function));
}

void set_up_webview() {
  ICoreWebView2* webview = g_view.webview.get();
  com::Ptr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(webview->get_Settings(settings.put()))) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDefaultContextMenusEnabled(TRUE);
    // Reload, find, print and the like belong to a browser, not to this window.
    if (auto keys = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
      keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    }
  }
  EventRegistrationToken token{};
  const std::wstring filter = std::wstring(webview_bridge::kAppOrigin) + L"/*";
  webview->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  webview->add_WebResourceRequested(
      handler<ICoreWebView2WebResourceRequestedEventHandler,
              IID_ICoreWebView2WebResourceRequestedEventHandler>(
          [](ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) {
            if (!is_current(sender)) return S_OK;
            serve_app_resource(args);
            return S_OK;
          })
          .get(),
      &token);
  webview->add_NavigationStarting(
      handler<ICoreWebView2NavigationStartingEventHandler,
              IID_ICoreWebView2NavigationStartingEventHandler>(
          [](ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) {
            if (!is_current(sender)) return S_OK;
            on_navigation_starting(args);
            return S_OK;
          })
          .get(),
      &token);
  webview->add_NewWindowRequested(
      handler<ICoreWebView2NewWindowRequestedEventHandler,
              IID_ICoreWebView2NewWindowRequestedEventHandler>(
          [](ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) {
            if (!is_current(sender)) return S_OK;
            on_new_window(args);
            return S_OK;
          })
          .get(),
      &token);
  webview->add_WebMessageReceived(
      handler<ICoreWebView2WebMessageReceivedEventHandler,
              IID_ICoreWebView2WebMessageReceivedEventHandler>(
          [](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
            if (!is_current(sender)) return S_OK;
            webview_bridge::on_message(sender, args, g_view.window);
            return S_OK;
          })
          .get(),
      &token);
  webview->add_ProcessFailed(
      handler<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler>(
          [](ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) {
            if (!is_current(sender)) return S_OK;
            on_process_failed(args);
            return S_OK;
          })
          .get(),
      &token);
  if (auto downloads = g_view.webview.query<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    downloads->add_DownloadStarting(
        handler<ICoreWebView2DownloadStartingEventHandler,
                IID_ICoreWebView2DownloadStartingEventHandler>(
            [](ICoreWebView2* sender, ICoreWebView2DownloadStartingEventArgs* args) {
              if (!is_current(sender)) return S_OK;
              on_download_starting(args);
              return S_OK;
            })
            .get(),
        &token);
  }
  // The boot page loads once the bridge is in place, so its script finds it.
  const HRESULT added = webview->AddScriptToExecuteOnDocumentCreated(
      webview_bridge::page_script().c_str(),
      handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
              IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
          [webview](HRESULT result, LPCWSTR) {
            if (webview != g_view.webview.get()) return S_OK;
            if (FAILED(result)) {
              give_up(with_hresult("cannot add the bridge to the WebView2 page", result));
            } else {
              load_boot_page();
            }
            return S_OK;
          })
          .get());
  if (FAILED(added)) give_up(with_hresult("cannot add the bridge to the WebView2 page", added));
}

HRESULT on_controller_created(HRESULT result, ICoreWebView2Controller* controller) {
  if (FAILED(result) || controller == nullptr) {
    give_up(
        with_hresult("cannot create the WebView2 controller", FAILED(result) ? result : E_FAIL));
    return S_OK;
  }
  if (g_view.gave_up) {
    controller->Close();
    return S_OK;
  }
  g_view.controller = com::Ptr<ICoreWebView2Controller>::share(controller);
  if (FAILED(controller->get_CoreWebView2(g_view.webview.put())) || !g_view.webview) {
    give_up("cannot reach the WebView2 controller's webview");
    return S_OK;
  }
  fit_to_window();
  // Hidden, the page still runs, throttled by the engine.
  set_page_visible(IsWindowVisible(g_view.window) && !IsIconic(g_view.window));
  set_up_webview();
  return S_OK;
}

HRESULT on_environment_created(HRESULT result, ICoreWebView2Environment* environment) {
  if (FAILED(result) || environment == nullptr) {
    give_up(
        with_hresult("cannot create the WebView2 environment", FAILED(result) ? result : E_FAIL));
    return S_OK;
  }
  g_view.environment = com::Ptr<ICoreWebView2Environment>::share(environment);
  const HRESULT started = environment->CreateCoreWebView2Controller(
      g_view.window,
      handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
              IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(on_controller_created)
          .get());
  if (FAILED(started)) give_up(with_hresult("cannot create the WebView2 controller", started));
  return S_OK;
}

// WebView2's profile lives with the user's local data under the app's
// identifier: beside the program (Program Files) it could not be written.
bool start_environment(std::string* reason) {
  auto local = platform::local_app_data_dir();
  if (!local) {
    *reason = "the user's local application data folder is unknown";
    return false;
  }
  const auto user_data = *local / manifest::kIdentifier;
  const HRESULT started = g_view.loader.create_environment(
      nullptr, user_data.c_str(), nullptr,
      handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
              IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          on_environment_created)
          .get());
  if (FAILED(started)) {
    *reason = with_hresult("cannot create the WebView2 environment", started);
    return false;
  }
  return true;
}

void release_webview() {
  g_view.webview.reset();
  if (g_view.controller) g_view.controller->Close();
  g_view.controller.reset();
  g_view.environment.reset();
}

void tear_down(const std::string& reason) {
  const bool was_visible = IsWindowVisible(g_view.window) != FALSE;
  release_webview();
  DestroyWindow(g_view.window);
  g_view.window = nullptr;
  viewer_frame::unregister_class();
  if (g_view.on_failure != nullptr) g_view.on_failure(reason, was_visible);
}

LRESULT CALLBACK webview_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      if (!g_view.close_hides) break;
      hide();
      return 0;
    case WM_GETMINMAXINFO:
      viewer_frame::limit_size(reinterpret_cast<MINMAXINFO*>(lparam), kStyle, g_view.dpi);
      return 0;
    case WM_DPICHANGED: {
      g_view.dpi = HIWORD(wparam);
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (wparam == SIZE_MINIMIZED) {
        set_page_visible(false);
      } else {
        fit_to_window();
        set_page_visible(IsWindowVisible(window) != FALSE);
      }
      return 0;
    case WM_MOVE:
      if (g_view.controller) g_view.controller->NotifyParentWindowPositionChanged();
      return 0;
    case WM_SETFOCUS:
      if (g_view.controller)
        g_view.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case webview_bridge::kAnswerMessage:
      webview_bridge::deliver_answer(g_view.webview.get(), lparam);
      return 0;
    case kDownloadMessage:
      ask_where_to_save(reinterpret_cast<PendingDownload*>(lparam));
      return 0;
    case kRestartMessage: {
      const ULONGLONG now = GetTickCount64();
      if (g_view.quick_restarts == 0 || now - g_view.first_quick_restart > kRestartWindowMs) {
        g_view.quick_restarts = 0;
        g_view.first_quick_restart = now;
      }
      if (++g_view.quick_restarts > kMaxQuickRestarts) {
        tear_down("the WebView2 browser process keeps ending");
        return 0;
      }
      release_webview();
      std::string reason;
      if (!start_environment(&reason)) tear_down(reason);
      return 0;
    }
    case kGiveUpMessage: {
      std::unique_ptr<std::string> reason(reinterpret_cast<std::string*>(lparam));
      tear_down(*reason);
      return 0;
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

bool create(const WebView2Loader& loader, bool autostarted, FailureHandler on_failure,
            std::string* reason) {
  g_view.loader = loader;
  g_view.on_failure = on_failure;
  g_view.dpi = viewer_frame::system_dpi();
  if (!viewer_frame::register_class(webview_proc, reason)) return false;
  g_view.window = viewer_frame::create(kStyle, g_view.dpi, reason);
  if (g_view.window == nullptr) {
    viewer_frame::unregister_class();
    return false;
  }
  if (!start_environment(reason)) {
    DestroyWindow(g_view.window);
    g_view.window = nullptr;
    viewer_frame::unregister_class();
    return false;
  }
  if (!autostarted) {
    ShowWindow(g_view.window, SW_SHOWDEFAULT);
    UpdateWindow(g_view.window);
  }
  return true;
}

HWND handle() { return g_view.window; }

void set_close_hides() { g_view.close_hides = true; }

void prepare_to_show() { set_page_visible(true); }

void hide() {
  if (g_view.window == nullptr) return;
  ShowWindow(g_view.window, SW_HIDE);
  set_page_visible(false);
}

}  // namespace korvel::webview_window
