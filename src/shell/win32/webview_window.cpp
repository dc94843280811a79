#include "shell/win32/webview_window.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "shell/manifest.h"
#include "shell/win32/app_origin.h"
#include "shell/win32/boot_view.h"
#include "shell/win32/com.h"
#include "shell/win32/context_menu.h"
#include "shell/win32/downloads.h"
#include "shell/win32/recovery.h"
#include "shell/win32/viewer_frame.h"
#include "shell/win32/webview_bridge.h"
#include "shell/win32/webview_policy.h"
#include "supervisor/log.h"

namespace korvel::webview_window {
namespace {

constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
// Teardown after a failure, away from the WebView2 callback that saw it
// (LPARAM: a heap std::string with the reason).
constexpr UINT kGiveUpMessage = WM_APP + 21;
// The old browser process let go of the profile: the new environment starts.
constexpr UINT kStartMessage = WM_APP + 24;
// How long a move to a new runtime version waits for the old browser process
// to end before it starts the new one anyway.
constexpr UINT_PTR kStartTimer = 1;
constexpr UINT kBrowserExitWaitMs = 10'000;
// The window has just been shown.
constexpr UINT kShownMessage = WM_APP + 25;
// A new environment and controller in place of the current ones (the browser
// process ended, a controller failed once, a new runtime version).
constexpr UINT kRestartMessage = WM_APP + 23;
// A hidden window of a link has done its work: it is closed, away from its
// own event.
constexpr UINT kLinkCaughtMessage = WM_APP + 27;

// A webview that is never shown, given to a window a click opened empty; its
// first navigation is the link (webview_policy::catch_link).
struct LinkCatcher {
  com::Ptr<ICoreWebView2Controller> controller;
  com::Ptr<ICoreWebView2> webview;
  bool caught = false;
};

// Main thread only.
struct WebView {
  HWND window = nullptr;
  int dpi = 96;
  bool close_hides = false;
  bool gave_up = false;
  webview_recovery::Recovery recovery;
  // A failed controller is tried once more from a new environment.
  bool controller_retried = false;
  webview_policy::Policy policy;
  // A newer runtime waits for the window to be hidden.
  bool new_version = false;
  // The environment whose browser process must end before a new one starts.
  com::Ptr<ICoreWebView2Environment> leaving;
  WebView2Loader loader;
  FailureHandler on_failure = nullptr;
  com::Ptr<ICoreWebView2Environment> environment;
  com::Ptr<ICoreWebView2Controller> controller;
  com::Ptr<ICoreWebView2> webview;
  std::vector<LinkCatcher> catchers;
};
WebView g_view;

void tear_down(const std::string& reason);
void on_new_browser_version();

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

// Until the page's first frame the webview shows its default background,
// white unless told otherwise.
void show_boot_colour_first() {
  auto controller = g_view.controller.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2);
  if (!controller) return;
  constexpr COLORREF kColour = boot_view::kBackground;
  controller->put_DefaultBackgroundColor(
      COREWEBVIEW2_COLOR{255, GetRValue(kColour), GetGValue(kColour), GetBValue(kColour)});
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

webview_recovery::Failure failure_of(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  using webview_recovery::Failure;
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      return Failure::kBrowserExited;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      return Failure::kRendererExited;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      return Failure::kRendererUnresponsive;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED:
      return Failure::kGpuExited;
    default:
      return Failure::kHelperExited;
  }
}

// After a process failure or a failed load of the viewer: the boot page
// again, or a new webview, unless failures have used up the budget. Runs
// inside the failure's event.
void recover_from(webview_recovery::Failure failure, int kind) {
  const auto decision = g_view.recovery.on_failure(failure, kind, GetTickCount64());
  using webview_recovery::Action;
  if (decision.action == Action::kGiveUp) {
    give_up(decision.log);
    return;
  }
  if (!decision.log.empty()) append_log_line(decision.log);
  if (decision.action == Action::kRestart) PostMessageW(g_view.window, kRestartMessage, 0, 0);
  if (decision.action == Action::kReload) load_boot_page();
}

void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
  args->get_ProcessFailedKind(&kind);
  recover_from(failure_of(kind), static_cast<int>(kind));
}

// Events of a webview already let go of (after its browser process ended)
// may still arrive; only the current one's count.
bool is_current(ICoreWebView2* sender) {
  return sender != nullptr && sender == g_view.webview.get() && g_view.environment;
}

template <typename Interface, const IID& kIid, typename Function>
com::Ptr<Interface> handler(Function function) {
  return com::make_handler<Interface, kIid>(std::move(function));
}

LinkCatcher* find_catcher(ICoreWebView2* webview) {
  for (auto& catcher : g_view.catchers) {
    if (catcher.webview.get() == webview) return &catcher;
  }
  return nullptr;
}

void close_caught_links() {
  std::erase_if(g_view.catchers, [](LinkCatcher& catcher) {
    if (catcher.caught) catcher.controller->Close();
    return catcher.caught;
  });
}

// Only the link leaves a catcher: its own new windows and frames get nothing.
bool watch_catcher(ICoreWebView2* webview) {
  EventRegistrationToken token{};
  return SUCCEEDED(webview->add_NavigationStarting(
             handler<ICoreWebView2NavigationStartingEventHandler,
                     IID_ICoreWebView2NavigationStartingEventHandler>(
                 [](ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) {
                   LinkCatcher* catcher = find_catcher(sender);
                   if (catcher == nullptr || catcher->caught) {
                     args->put_Cancel(TRUE);
                   } else if (webview_policy::catch_link(args)) {
                     catcher->caught = true;
                     PostMessageW(g_view.window, kLinkCaughtMessage, 0, 0);
                   }
                   return S_OK;
                 })
                 .get(),
             &token)) &&
         SUCCEEDED(webview->add_FrameNavigationStarting(
             handler<ICoreWebView2NavigationStartingEventHandler,
                     IID_ICoreWebView2NavigationStartingEventHandler>(
                 [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                   args->put_Cancel(TRUE);
                   return S_OK;
                 })
                 .get(),
             &token)) &&
         SUCCEEDED(webview->add_NewWindowRequested(
             handler<ICoreWebView2NewWindowRequestedEventHandler,
                     IID_ICoreWebView2NewWindowRequestedEventHandler>(
                 [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                   args->put_Handled(TRUE);
                   return S_OK;
                 })
                 .get(),
             &token));
}

// The request waits (its deferral) while a webview is made for it; a webview
// that cannot be made, or arrives after the environment changed, leaves the
// request handled with no window.
void catch_link_of(ICoreWebView2NewWindowRequestedEventArgs* args) {
  com::Ptr<ICoreWebView2Deferral> deferral;
  if (FAILED(args->GetDeferral(deferral.put())) || !deferral) return;
  auto request = com::Ptr<ICoreWebView2NewWindowRequestedEventArgs>::share(args);
  ICoreWebView2Environment* environment = g_view.environment.get();
  const HRESULT started = environment->CreateCoreWebView2Controller(
      g_view.window,
      handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
              IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
          [request, deferral, environment](HRESULT result, ICoreWebView2Controller* controller) {
            LinkCatcher catcher;
            catcher.controller = com::Ptr<ICoreWebView2Controller>::share(controller);
            const bool made = SUCCEEDED(result) && controller != nullptr &&
                              environment == g_view.environment.get() &&
                              SUCCEEDED(controller->put_IsVisible(FALSE)) &&
                              SUCCEEDED(controller->get_CoreWebView2(catcher.webview.put())) &&
                              watch_catcher(catcher.webview.get()) &&
                              SUCCEEDED(request->put_NewWindow(catcher.webview.get()));
            if (made) {
              g_view.catchers.push_back(std::move(catcher));
            } else if (catcher.controller) {
              catcher.controller->Close();
            }
            deferral->Complete();
            return S_OK;
          })
          .get());
  if (FAILED(started)) deferral->Complete();
}

void set_up_webview() {
  ICoreWebView2* webview = g_view.webview.get();
  com::Ptr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(webview->get_Settings(settings.put()))) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
    // The menu is trimmed where the runtime lets us; without that, no menu
    // at all rather than one that reloads the viewer (copy and paste keep
    // their keys).
    settings->put_AreDefaultContextMenusEnabled(
        g_view.webview.query<ICoreWebView2_11>(IID_ICoreWebView2_11) ? TRUE : FALSE);
    // Reload, find, print and the like belong to a browser, not to this window.
    if (auto keys = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
      keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    }
  }
  EventRegistrationToken token{};
  g_view.policy = webview_policy::Policy(app_origin::add_resource_filter(webview));
  webview->add_WebResourceRequested(
      handler<ICoreWebView2WebResourceRequestedEventHandler,
              IID_ICoreWebView2WebResourceRequestedEventHandler>(
          [](ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) {
            if (!is_current(sender)) return S_OK;
            app_origin::serve(g_view.environment.get(), args);
            return S_OK;
          })
          .get(),
      &token);
  webview->add_NavigationStarting(
      handler<ICoreWebView2NavigationStartingEventHandler,
              IID_ICoreWebView2NavigationStartingEventHandler>(
          [](ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) {
            if (!is_current(sender)) return S_OK;
            g_view.policy.on_navigation_starting(sender, args);
            return S_OK;
          })
          .get(),
      &token);
  webview->add_FrameNavigationStarting(
      handler<ICoreWebView2NavigationStartingEventHandler,
              IID_ICoreWebView2NavigationStartingEventHandler>(
          [](ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) {
            if (!is_current(sender)) return S_OK;
            g_view.policy.on_frame_navigation_starting(args);
            return S_OK;
          })
          .get(),
      &token);
  if (auto menus = g_view.webview.query<ICoreWebView2_11>(IID_ICoreWebView2_11)) {
    menus->add_ContextMenuRequested(
        handler<ICoreWebView2ContextMenuRequestedEventHandler,
                IID_ICoreWebView2ContextMenuRequestedEventHandler>(
            [](ICoreWebView2* sender, ICoreWebView2ContextMenuRequestedEventArgs* args) {
              if (!is_current(sender)) return S_OK;
              context_menu::trim(args);
              return S_OK;
            })
            .get(),
        &token);
  }
  webview->add_NewWindowRequested(
      handler<ICoreWebView2NewWindowRequestedEventHandler,
              IID_ICoreWebView2NewWindowRequestedEventHandler>(
          [](ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) {
            if (!is_current(sender)) return S_OK;
            if (g_view.policy.on_new_window(args) == webview_policy::NewWindow::kCatch) {
              catch_link_of(args);
            }
            return S_OK;
          })
          .get(),
      &token);
  webview->add_NavigationCompleted(
      handler<ICoreWebView2NavigationCompletedEventHandler,
              IID_ICoreWebView2NavigationCompletedEventHandler>(
          [](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) {
            if (!is_current(sender)) return S_OK;
            if (auto status = g_view.policy.failed_viewer_load(args)) {
              recover_from(webview_recovery::Failure::kViewerLoadFailed, *status);
            }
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
              downloads::on_download_starting(args, g_view.window);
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
    const std::string failure =
        with_hresult("cannot create the WebView2 controller", FAILED(result) ? result : E_FAIL);
    // The runtime may have been updated under the environment: once more
    // from a new one, except when another environment holds the profile.
    if (!g_view.controller_retried && !g_view.gave_up &&
        result != HRESULT_FROM_WIN32(ERROR_INVALID_STATE)) {
      g_view.controller_retried = true;
      append_log_line(failure + "; trying once more");
      PostMessageW(g_view.window, kRestartMessage, 0, 0);
      return S_OK;
    }
    give_up(failure);
    return S_OK;
  }
  g_view.controller_retried = false;
  if (g_view.gave_up) {
    controller->Close();
    return S_OK;
  }
  g_view.controller = com::Ptr<ICoreWebView2Controller>::share(controller);
  if (FAILED(controller->get_CoreWebView2(g_view.webview.put())) || !g_view.webview) {
    give_up("cannot reach the WebView2 controller's webview");
    return S_OK;
  }
  show_boot_colour_first();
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
  EventRegistrationToken token{};
  environment->add_NewBrowserVersionAvailable(
      handler<ICoreWebView2NewBrowserVersionAvailableEventHandler,
              IID_ICoreWebView2NewBrowserVersionAvailableEventHandler>(
          [](ICoreWebView2Environment* sender, IUnknown*) {
            if (sender != g_view.environment.get()) return S_OK;
            on_new_browser_version();
            return S_OK;
          })
          .get(),
      &token);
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
  for (auto& catcher : g_view.catchers) catcher.controller->Close();
  g_view.catchers.clear();
  g_view.webview.reset();
  if (g_view.controller) g_view.controller->Close();
  g_view.controller.reset();
  g_view.environment.reset();
}

// A new environment in place of the released one; a move to a new runtime
// that was still waiting for its old browser process is then done too.
void start_again() {
  KillTimer(g_view.window, kStartTimer);
  g_view.leaving.reset();
  std::string reason;
  if (!start_environment(&reason)) tear_down(reason);
}

void on_start_message() {
  if (g_view.leaving) start_again();
}

// A newer runtime only serves a new environment, and only once the old
// browser process has let go of the profile (the runtime reports that where
// it can; after kBrowserExitWaitMs the new one starts regardless).
void move_to_new_version() {
  g_view.new_version = false;
  append_log_line("the viewer window moves to the newer WebView2 runtime");
  g_view.leaving = g_view.environment;
  if (auto exits = g_view.leaving.query<ICoreWebView2Environment5>(IID_ICoreWebView2Environment5)) {
    EventRegistrationToken token{};
    exits->add_BrowserProcessExited(
        handler<ICoreWebView2BrowserProcessExitedEventHandler,
                IID_ICoreWebView2BrowserProcessExitedEventHandler>(
            [](ICoreWebView2Environment* sender, ICoreWebView2BrowserProcessExitedEventArgs*) {
              if (sender == g_view.leaving.get()) PostMessageW(g_view.window, kStartMessage, 0, 0);
              return S_OK;
            })
            .get(),
        &token);
  }
  release_webview();
  SetTimer(g_view.window, kStartTimer, kBrowserExitWaitMs, nullptr);
}

void on_new_browser_version() {
  if (g_view.new_version) return;
  g_view.new_version = true;
  append_log_line(
      "a newer WebView2 runtime is installed; the viewer window moves to it when hidden");
  if (!IsWindowVisible(g_view.window)) move_to_new_version();
}

// WebView2 can come back blank after days hidden, a restore from minimised or
// a resume from sleep (its GPU process lost): its visibility, bounds and
// position are told again.
void refresh() {
  if (!g_view.controller) return;
  fit_to_window();
  set_page_visible(IsWindowVisible(g_view.window) && !IsIconic(g_view.window));
  g_view.controller->NotifyParentWindowPositionChanged();
}

void tear_down(const std::string& reason) {
  const bool was_visible = IsWindowVisible(g_view.window) != FALSE;
  release_webview();
  KillTimer(g_view.window, kStartTimer);
  g_view.leaving.reset();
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
    case WM_DPICHANGED:
      // The new size reaches the controller's bounds through WM_SIZE.
      g_view.dpi = HIWORD(wparam);
      viewer_frame::take_suggested_rect(window, lparam);
      return 0;
    case WM_SIZE:
      if (wparam == SIZE_MINIMIZED) {
        set_page_visible(false);
      } else {
        refresh();
      }
      return 0;
    case WM_SHOWWINDOW:
      if (wparam) PostMessageW(window, kShownMessage, 0, 0);
      break;
    case kShownMessage:
      refresh();
      return 0;
    case WM_POWERBROADCAST:
      if (wparam == PBT_APMRESUMEAUTOMATIC || wparam == PBT_APMRESUMESUSPEND) refresh();
      return TRUE;
    case WM_TIMER:
      if (wparam == kStartTimer) on_start_message();
      return 0;
    case kStartMessage:
      on_start_message();
      return 0;
    case WM_MOVE:
      if (g_view.controller) g_view.controller->NotifyParentWindowPositionChanged();
      return 0;
    case WM_SETFOCUS:
      if (g_view.controller)
        g_view.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case webview_bridge::kAnswerMessage:
      webview_bridge::deliver_answer(g_view.webview.get(), lparam);
      return 0;
    case downloads::kDownloadMessage:
      downloads::ask_where_to_save(lparam, g_view.window);
      return 0;
    case kLinkCaughtMessage:
      close_caught_links();
      return 0;
    case kRestartMessage:
      if (g_view.gave_up) return 0;
      release_webview();
      start_again();
      return 0;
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
  if (!viewer_frame::register_class(webview_proc, reason)) return false;
  g_view.window = viewer_frame::create(kStyle, &g_view.dpi, reason);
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
  if (g_view.new_version && !g_view.leaving) move_to_new_version();
}

}  // namespace korvel::webview_window
