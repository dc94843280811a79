// The WebView2 window's webview made ready: its settings, the handlers that
// turn the runtime's events into the window core's, the bridge's page script
// and then the first boot page.
#include <windows.h>

#include <optional>

#include "shell/win32/app_origin.h"
#include "shell/win32/com.h"
#include "shell/win32/context_menu.h"
#include "shell/win32/downloads.h"
#include "shell/win32/webview_bridge.h"
#include "shell/win32/webview_requests.h"
#include "shell/win32/webview_state.h"
#include "shell/window_core.h"

namespace korvel::webview_window {
namespace {

// Nothing of a browser's: no developer tools, host objects, reload keys, or
// a context menu that cannot be trimmed.
void apply_settings(ICoreWebView2* webview) {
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
    webview_requests::set_up(settings.get());
  }
}

// Where the page may go and what it may open, the app's own documents, its
// downloads and its context menu: the window core's events.
void add_policy_handlers(ICoreWebView2* webview, unsigned generation, Registrations& added) {
  EventRegistrationToken token{};
  bool serves_frames = false;
  added.add(app_origin::add_resource_filter(webview, &serves_frames), "resource filter");
  g_view.policy.set_serves_frames(serves_frames);
  g_view.policy.core().forget_loads();
  added.add(webview->add_WebResourceRequested(
                handler<ICoreWebView2WebResourceRequestedEventHandler,
                        IID_ICoreWebView2WebResourceRequestedEventHandler>(
                    [generation](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
                      if (is_current(generation)) app_origin::serve(g_view.environment.get(), args);
                      return S_OK;
                    })
                    .get(),
                &token),
            "WebResourceRequested");
  added.add(
      webview->add_NavigationStarting(
          handler<ICoreWebView2NavigationStartingEventHandler,
                  IID_ICoreWebView2NavigationStartingEventHandler>(
              [generation](ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) {
                // Of a webview let go of: nothing may load there either.
                if (!is_current(generation)) {
                  args->put_Cancel(TRUE);
                  return S_OK;
                }
                act(g_view.policy.on_navigation_starting(sender, args));
                return S_OK;
              })
              .get(),
          &token),
      "NavigationStarting");
  added.add(webview->add_FrameNavigationStarting(
                handler<ICoreWebView2NavigationStartingEventHandler,
                        IID_ICoreWebView2NavigationStartingEventHandler>(
                    [generation](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                      if (!is_current(generation)) {
                        args->put_Cancel(TRUE);
                        return S_OK;
                      }
                      g_view.policy.on_frame_navigation_starting(args);
                      return S_OK;
                    })
                    .get(),
                &token),
            "FrameNavigationStarting");
  added.add(webview_requests::watch(webview, g_view.window,
                                    {[generation] { return is_current(generation); },
                                     [] { return g_view.policy.own_boot_page_expected(); },
                                     [] { g_view.policy.withdraw_own_boot_page(); }}),
            "permission requests and dialogs");
  if (auto menus = g_view.webview.query<ICoreWebView2_11>(IID_ICoreWebView2_11)) {
    added.add(
        menus->add_ContextMenuRequested(
            handler<ICoreWebView2ContextMenuRequestedEventHandler,
                    IID_ICoreWebView2ContextMenuRequestedEventHandler>(
                [generation](ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs* args) {
                  if (is_current(generation)) context_menu::trim(args);
                  return S_OK;
                })
                .get(),
            &token),
        "ContextMenuRequested");
  }
  added.add(webview->add_NewWindowRequested(
                handler<ICoreWebView2NewWindowRequestedEventHandler,
                        IID_ICoreWebView2NewWindowRequestedEventHandler>(
                    [generation](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                      // Handled, so that no window opens, whoever asks.
                      if (!is_current(generation)) {
                        args->put_Handled(TRUE);
                        return S_OK;
                      }
                      const auto decision = g_view.policy.on_new_window(args);
                      if (decision.action == window_core::Action::kCatchBlankWindow) {
                        // Only a flagged request is caught.
                        g_view.catchers.catch_link(
                            args, g_view.environment.get(), g_view.window, g_view.policy,
                            {true, std::nullopt}, [generation] { return is_current(generation); });
                      }
                      act(decision);
                      return S_OK;
                    })
                    .get(),
                &token),
            "NewWindowRequested");
  added.add(webview->add_NavigationCompleted(
                handler<ICoreWebView2NavigationCompletedEventHandler,
                        IID_ICoreWebView2NavigationCompletedEventHandler>(
                    [generation](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                      if (!is_current(generation)) return S_OK;
                      act(g_view.policy.on_navigation_completed(args, GetTickCount64()));
                      return S_OK;
                    })
                    .get(),
                &token),
            "NavigationCompleted");
  if (auto downloads = g_view.webview.query<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
    added.add(downloads->add_DownloadStarting(
                  handler<ICoreWebView2DownloadStartingEventHandler,
                          IID_ICoreWebView2DownloadStartingEventHandler>(
                      [generation](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) {
                        if (is_current(generation)) {
                          g_view.policy.on_download_starting();
                          downloads::on_download_starting(args, g_view.window);
                        } else {
                          args->put_Cancel(TRUE);
                        }
                        return S_OK;
                      })
                      .get(),
                  &token),
              "DownloadStarting");
  }
}

// The engine's processes: the window core's recovery.
void add_lifecycle_handlers(ICoreWebView2* webview, unsigned generation, Registrations& added) {
  EventRegistrationToken token{};
  added.add(webview->add_ProcessFailed(
                handler<ICoreWebView2ProcessFailedEventHandler,
                        IID_ICoreWebView2ProcessFailedEventHandler>(
                    [generation](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                      if (is_current(generation)) on_process_failed(args);
                      return S_OK;
                    })
                    .get(),
                &token),
            "ProcessFailed");
}

// The page's messages to the host.
void add_bridge_handler(ICoreWebView2* webview, unsigned generation, Registrations& added) {
  EventRegistrationToken token{};
  added.add(
      webview->add_WebMessageReceived(
          handler<ICoreWebView2WebMessageReceivedEventHandler,
                  IID_ICoreWebView2WebMessageReceivedEventHandler>(
              [generation](ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
                if (is_current(generation)) {
                  webview_bridge::on_message(sender, args, g_view.window);
                }
                return S_OK;
              })
              .get(),
          &token),
      "WebMessageReceived");
}

// The bridge's page script, then (once it is in place, so that the boot
// page's script finds it) the first boot page.
void add_page_script_then_load(ICoreWebView2* webview, unsigned generation) {
  // The boot page loads once the bridge is in place, so its script finds it.
  const HRESULT bridged = webview->AddScriptToExecuteOnDocumentCreated(
      webview_bridge::page_script().c_str(),
      handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
              IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
          [generation](HRESULT result, LPCWSTR) {
            if (!is_current(generation)) return S_OK;
            if (FAILED(result)) {
              creation_failed(with_hresult("cannot add the bridge to the WebView2 page", result),
                              result);
              return S_OK;
            }
            clear_service_workers_then_load_boot_page(generation);
            return S_OK;
          })
          .get());
  if (FAILED(bridged)) {
    creation_failed(with_hresult("cannot add the bridge to the WebView2 page", bridged), bridged);
  }
}

}  // namespace

// The webview's settings and handlers, then the bridge, then the boot page.
// Without any one of them the window would be unsafe or useless: a failure
// is a failed creation.
void set_up_webview(unsigned generation) {
  ICoreWebView2* webview = g_view.webview.get();
  apply_settings(webview);
  Registrations added;
  add_policy_handlers(webview, generation, added);
  add_lifecycle_handlers(webview, generation, added);
  add_bridge_handler(webview, generation, added);
  if (FAILED(added.result)) {
    creation_failed(with_hresult("cannot handle the WebView2 page's " + added.event, added.result),
                    added.result);
    return;
  }
  add_page_script_then_load(webview, generation);
}

}  // namespace korvel::webview_window
