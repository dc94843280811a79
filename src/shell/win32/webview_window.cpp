#include "shell/win32/webview_window.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "shell/boot_command.h"
#include "shell/manifest.h"
#include "shell/win32/app_origin.h"
#include "shell/win32/boot_view.h"
#include "shell/win32/com.h"
#include "shell/win32/context_menu.h"
#include "shell/win32/downloads.h"
#include "shell/win32/service_workers.h"
#include "shell/win32/viewer_frame.h"
#include "shell/win32/webview_bridge.h"
#include "shell/win32/webview_link_catchers.h"
#include "shell/win32/webview_policy.h"
#include "shell/win32/webview_requests.h"
#include "shell/win32/window_messages.h"
#include "shell/window_core.h"
#include "supervisor/log.h"
#include "supervisor/watchdog.h"

namespace korvel::webview_window {
namespace {

constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
using window_messages::kHandOver;
using window_messages::kLinkCaught;
using window_messages::kPortStanding;
using window_messages::kRestart;
using window_messages::kShown;
using window_messages::kStart;
// How long a new environment waits for the old browser process to end
// (one profile serves one browser process) before it starts anyway.
constexpr UINT_PTR kStartTimer = 1;
constexpr UINT kBrowserExitWaitMs = 10'000;
// Read by the runtime as the webview's first background; for runtimes whose
// controller options cannot carry the colour.
constexpr const wchar_t* kBackgroundVariable = L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR";

// A boot page the recovery asked for after a pause.
constexpr UINT_PTR kBootPageTimer = 3;

// Where the window's engine is in its life. Creating: an environment and
// its controller are on their way, and a failure is tried once more from a
// new environment (once per creation: kCreatingAgain has spent it). Running:
// the first boot page started; a failure again has its one retry. Waiting
// for the old browser: a new environment starts once the last one's browser
// process let go of the profile. Handing over: the native window takes over
// as soon as no Save dialog owned by the window is open. Gone: it has.
enum class Stage {
  kCreating,
  kCreatingAgain,
  kRunning,
  kWaitingForOldBrowser,
  kHandingOver,
  kGone,
};

// Main thread only.
struct WebView {
  HWND window = nullptr;
  int dpi = 96;
  bool close_hides = false;
  Stage stage = Stage::kCreating;
  // kWaitingForOldBrowser: the creation stage to go on with, and the
  // environment whose browser process must end first.
  Stage after_wait = Stage::kCreating;
  com::Ptr<ICoreWebView2Environment> leaving;
  // kHandingOver, once the hand-over was asked for: its reason.
  std::optional<std::string> hand_over_reason;
  // Counts the environments asked for. A completion or an event carries the
  // number of its own; one of an earlier environment lets go of what it got
  // and does nothing else.
  unsigned generation = 0;
  webview_policy::Policy policy;
  // A newer runtime is installed; the next environment runs on it.
  bool new_version = false;
  // The current environment's browser process has ended.
  bool browser_exited = false;
  // The variable was set by us, not by the user: taken away once used.
  bool own_background_variable = false;
  // The boot colour went in with the controller's options.
  bool coloured_at_creation = false;
  WebView2Loader loader;
  FailureHandler on_failure = nullptr;
  com::Ptr<ICoreWebView2Environment> environment;
  com::Ptr<ICoreWebView2Controller> controller;
  com::Ptr<ICoreWebView2> webview;
  link_catchers::LinkCatchers catchers;
  // The runtime reports every service worker registered during the run.
  bool workers_reported = false;
};
WebView g_view;
// The window, for the watchdog's thread.
std::atomic<HWND> g_standing_window{nullptr};

void hand_over(const std::string& reason);

template <typename Interface, const IID& kIid, typename Function>
com::Ptr<Interface> handler(Function function) {
  return com::make_handler<Interface, kIid>(std::move(function));
}

bool handing_over() {
  return g_view.stage == Stage::kHandingOver || g_view.stage == Stage::kGone;
}

// Whether an event or a completion of `generation` still concerns the
// window: none does once a new environment was asked for or the native
// window takes over.
bool is_current(unsigned generation) {
  return generation == g_view.generation && !handing_over();
}

// Every event of the current environment is one of an earlier one from now on.
void enter(Stage stage) {
  if (stage != Stage::kRunning) ++g_view.generation;
  g_view.stage = stage;
}

// From a WebView2 callback: the rest happens once the callback has returned.
void hand_over_soon(const std::string& reason) {
  if (handing_over()) return;
  enter(Stage::kHandingOver);
  auto message = std::make_unique<std::string>(reason);
  if (PostMessageW(g_view.window, kHandOver, 0, reinterpret_cast<LPARAM>(message.get()))) {
    message.release();
  }
}

// From a WebView2 callback: the current webview is let go of once the
// callback has returned, and everything it still reports is ignored.
// `stage`: kCreating after a failure of a running engine, kCreatingAgain
// for the retry of a failed creation.
void begin_recreation(Stage stage) {
  enter(stage);
  PostMessageW(g_view.window, kRestart, 0, 0);
}

// A creation that failed (the controller, a handler, the boot page's load)
// is tried once more from a new environment, except when another
// environment holds the profile; then the native window takes over.
void creation_failed(const std::string& failure, HRESULT result) {
  const bool retry_left = g_view.stage == Stage::kCreating || g_view.stage == Stage::kRunning;
  if (retry_left && result != HRESULT_FROM_WIN32(ERROR_INVALID_STATE)) {
    append_log_line(failure + "; trying once more");
    begin_recreation(Stage::kCreatingAgain);
    return;
  }
  hand_over_soon(failure);
}

// The webview takes the keyboard only when told (or clicked): whenever the
// window is shown and active, typing goes to the page.
void give_focus_if_active() {
  if (g_view.controller && IsWindowVisible(g_view.window) && !IsIconic(g_view.window) &&
      GetActiveWindow() == g_view.window) {
    g_view.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  }
}

void fit_to_window() {
  if (!g_view.controller) return;
  RECT client{};
  GetClientRect(g_view.window, &client);
  g_view.controller->put_Bounds(client);
}

constexpr COREWEBVIEW2_COLOR boot_colour() {
  constexpr COLORREF kColour = boot_view::kBackground;
  return {255, GetRValue(kColour), GetGValue(kColour), GetBValue(kColour)};
}

// Until the page's first frame the webview shows its default background,
// white unless told otherwise. Told once the controller exists, it can still
// flash white first, so the colour goes in before: with the controller's
// options where the runtime has them, else through the variable it reads.
void set_background_variable() {
  if (!g_view.own_background_variable && GetEnvironmentVariableW(kBackgroundVariable, nullptr, 0)) {
    return;
  }
  constexpr COREWEBVIEW2_COLOR kColour = boot_colour();
  wchar_t value[9];
  std::swprintf(value, 9, L"%02X%02X%02X%02X", kColour.A, kColour.R, kColour.G, kColour.B);
  g_view.own_background_variable = SetEnvironmentVariableW(kBackgroundVariable, value) != FALSE;
}

// Once a controller was made: the daemon and its shells, started later,
// do not inherit it.
void forget_background_variable() {
  if (g_view.own_background_variable) SetEnvironmentVariableW(kBackgroundVariable, nullptr);
}

// Where neither could carry it.
void show_boot_colour_first() {
  if (g_view.coloured_at_creation) return;
  auto controller = g_view.controller.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2);
  if (controller) controller->put_DefaultBackgroundColor(boot_colour());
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

// The boot page the core asked for: the only way the window shows it. A
// webview that cannot even start a load is as good as a failed one.
void navigate_to_boot_page() {
  if (!g_view.webview) return;
  const HRESULT started = g_view.webview->Navigate(webview_bridge::kBootPageUri);
  if (FAILED(started)) creation_failed(with_hresult("cannot load the boot page", started), started);
}

// A boot page the core asked for, now or after its pause. Where the runtime
// does not report new service workers, none registered since the last boot
// page may see the next hand-over.
void start_boot_page() {
  KillTimer(g_view.window, kBootPageTimer);
  if (!g_view.webview) return;
  if (g_view.workers_reported) {
    navigate_to_boot_page();
    return;
  }
  const unsigned generation = g_view.generation;
  service_workers::clear(g_view.webview.get(), [generation](bool) {
    if (is_current(generation)) navigate_to_boot_page();
  });
}

// What the window core decided beyond the engine's event itself.
void act(const window_core::Decision& decision) {
  using window_core::Action;
  if (decision.close_caught_windows) g_view.catchers.close(true);
  if (decision.action == Action::kGiveUp) {
    hand_over_soon(decision.log);
    return;
  }
  if (!decision.log.empty()) append_log_line(decision.log);
  if (decision.action == Action::kRecreateEngine) begin_recreation(Stage::kCreating);
  if (decision.action == Action::kLoadBootPage) {
    if (decision.delay_ms == 0) {
      start_boot_page();
    } else {
      SetTimer(g_view.window, kBootPageTimer, static_cast<UINT>(decision.delay_ms), nullptr);
    }
  }
}

bool shows_app_document() {
  return g_view.webview && webview_bridge::shows_app_document(g_view.webview.get());
}

// On the watchdog thread.
void on_port_standing(PortStanding heard) {
  note_port_standing(heard);
  if (HWND window = g_standing_window.load()) {
    PostMessageW(window, kPortStanding, static_cast<WPARAM>(heard), 0);
  }
}

// A program without the proof answers where the viewer was: the boot page
// takes its place (its command finds the port taken). When the daemon proves
// itself again, the boot page brings the viewer back, unless Retry did.
void on_port_standing_message(PortStanding heard) {
  act(g_view.policy.core().on_port_standing(heard, shows_app_document()));
}

// The first boot page of a new webview.
void load_first_boot_page(unsigned generation) {
  // Its service workers were cleared just now, and it has no caught windows
  // yet: the core's load is this navigation.
  g_view.policy.core().load_boot_page();
  navigate_to_boot_page();
  // Started: a later failure has its retry again.
  if (is_current(generation)) enter(Stage::kRunning);
}

// Workers a page registered in an earlier run would see the viewer's
// navigation with its login code: none is kept, and the boot page loads
// once they are gone (at once where the runtime cannot clear them).
void clear_service_workers_then_load_boot_page(unsigned generation) {
  g_view.workers_reported = service_workers::remove_new_registrations(
      g_view.webview.get(),
      [generation] { return is_current(generation) ? g_view.webview.get() : nullptr; });
  service_workers::clear(g_view.webview.get(), [generation](bool) {
    if (is_current(generation)) load_first_boot_page(generation);
  });
}

recovery::Failure failure_of(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  using recovery::Failure;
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

// After a process failure: the boot page again, or a new webview, unless
// failures have used up the budget. Runs inside the failure's event.
void on_process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
  args->get_ProcessFailedKind(&kind);
  act(g_view.policy.core().on_process_failure(failure_of(kind), static_cast<int>(kind),
                                              GetTickCount64()));
}

// The runtime reports a browser process that ended both here and as a
// process failure, in either order; whichever comes first recovers.
void on_browser_exited(ICoreWebView2Environment* sender, unsigned generation) {
  if (sender == g_view.leaving.get()) {
    PostMessageW(g_view.window, kStart, 0, 0);
    return;
  }
  if (sender != g_view.environment.get()) return;
  g_view.browser_exited = true;
  if (!is_current(generation)) return;
  act(g_view.policy.core().on_process_failure(
      recovery::Failure::kBrowserExited, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED,
      GetTickCount64()));
}

// The first handler registration that failed, if any, by the event's name.
struct Registrations {
  HRESULT result = S_OK;
  std::string event;

  void add(HRESULT added, const char* name) {
    if (FAILED(added) && SUCCEEDED(result)) {
      result = added;
      event = name;
    }
  }
};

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
  }}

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

HRESULT on_controller_created(unsigned generation, HRESULT result,
                              ICoreWebView2Controller* controller) {
  if (!is_current(generation)) {
    // Asked for before a restart or the hand-over: its webview would be a
    // second one in the window, and would keep its browser process alive.
    if (SUCCEEDED(result) && controller != nullptr) controller->Close();
    return S_OK;
  }
  forget_background_variable();
  if (FAILED(result) || controller == nullptr) {
    const HRESULT failed = FAILED(result) ? result : E_FAIL;
    creation_failed(with_hresult("cannot create the WebView2 controller", failed), failed);
    return S_OK;
  }
  g_view.controller = com::Ptr<ICoreWebView2Controller>::share(controller);
  if (FAILED(controller->get_CoreWebView2(g_view.webview.put())) || !g_view.webview) {
    creation_failed("cannot reach the WebView2 controller's webview", E_FAIL);
    return S_OK;
  }
  show_boot_colour_first();
  fit_to_window();
  // Hidden, the page still runs, throttled by the engine.
  set_page_visible(IsWindowVisible(g_view.window) && !IsIconic(g_view.window));
  set_up_webview(generation);
  give_focus_if_active();
  return S_OK;
}

// With the boot colour among the controller's options where the runtime
// takes them.
HRESULT create_controller(unsigned generation) {
  auto completed = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                           IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [generation](HRESULT result, ICoreWebView2Controller* controller) {
        return on_controller_created(generation, result, controller);
      });
  g_view.coloured_at_creation = false;
  auto with_options =
      g_view.environment.query<ICoreWebView2Environment10>(IID_ICoreWebView2Environment10);
  com::Ptr<ICoreWebView2ControllerOptions> options;
  if (with_options && SUCCEEDED(with_options->CreateCoreWebView2ControllerOptions(options.put())) &&
      options) {
    if (auto colour =
            options.query<ICoreWebView2ControllerOptions3>(IID_ICoreWebView2ControllerOptions3)) {
      g_view.coloured_at_creation = SUCCEEDED(colour->put_DefaultBackgroundColor(boot_colour()));
    }
    return with_options->CreateCoreWebView2ControllerWithOptions(g_view.window, options.get(),
                                                                 completed.get());
  }
  return g_view.environment->CreateCoreWebView2Controller(g_view.window, completed.get());
}

void on_new_browser_version() {
  if (g_view.new_version) return;
  g_view.new_version = true;
  // Never on a hide: the page a hidden window keeps would be loaded anew.
  append_log_line(
      "a newer WebView2 runtime is installed; the viewer window moves to it when Korvel starts "
      "again");
}

HRESULT on_environment_created(unsigned generation, HRESULT result,
                               ICoreWebView2Environment* environment) {
  if (!is_current(generation)) return S_OK;
  if (FAILED(result) || environment == nullptr) {
    forget_background_variable();
    hand_over_soon(
        with_hresult("cannot create the WebView2 environment", FAILED(result) ? result : E_FAIL));
    return S_OK;
  }
  g_view.environment = com::Ptr<ICoreWebView2Environment>::share(environment);
  g_view.browser_exited = false;
  Registrations added;
  EventRegistrationToken token{};
  added.add(environment->add_NewBrowserVersionAvailable(
                handler<ICoreWebView2NewBrowserVersionAvailableEventHandler,
                        IID_ICoreWebView2NewBrowserVersionAvailableEventHandler>(
                    [generation](ICoreWebView2Environment*, IUnknown*) {
                      if (is_current(generation)) on_new_browser_version();
                      return S_OK;
                    })
                    .get(),
                &token),
            "NewBrowserVersionAvailable");
  if (auto exits =
          g_view.environment.query<ICoreWebView2Environment5>(IID_ICoreWebView2Environment5)) {
    added.add(exits->add_BrowserProcessExited(
                  handler<ICoreWebView2BrowserProcessExitedEventHandler,
                          IID_ICoreWebView2BrowserProcessExitedEventHandler>(
                      [generation](ICoreWebView2Environment* sender,
                                   ICoreWebView2BrowserProcessExitedEventArgs*) {
                        on_browser_exited(sender, generation);
                        return S_OK;
                      })
                      .get(),
                  &token),
              "BrowserProcessExited");
  }
  if (FAILED(added.result)) {
    forget_background_variable();
    creation_failed(
        with_hresult("cannot handle the WebView2 runtime's " + added.event, added.result),
        added.result);
    return S_OK;
  }
  const HRESULT started = create_controller(generation);
  if (FAILED(started)) {
    forget_background_variable();
    creation_failed(with_hresult("cannot create the WebView2 controller", started), started);
  }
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
  set_background_variable();
  const unsigned generation = g_view.generation;
  const HRESULT started = g_view.loader.create_environment(
      nullptr, user_data.c_str(), nullptr,
      handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
              IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
          [generation](HRESULT result, ICoreWebView2Environment* environment) {
            return on_environment_created(generation, result, environment);
          })
          .get());
  if (FAILED(started)) {
    forget_background_variable();
    *reason = with_hresult("cannot create the WebView2 environment", started);
    return false;
  }
  return true;
}

void release_webview() {
  webview_requests::forget();
  g_view.catchers.close(true);
  KillTimer(g_view.window, kBootPageTimer);
  g_view.webview.reset();
  if (g_view.controller) g_view.controller->Close();
  g_view.controller.reset();
  g_view.environment.reset();
}

// A new environment in place of the released one, once the old browser
// process has let go of the profile or the wait for it is over.
void start_again(Stage stage) {
  KillTimer(g_view.window, kStartTimer);
  g_view.leaving.reset();
  g_view.stage = stage;
  std::string reason;
  if (!start_environment(&reason)) hand_over(reason);
}

void on_start_message() {
  if (g_view.stage == Stage::kWaitingForOldBrowser) start_again(g_view.after_wait);
}

// kRestart: the current webview goes, and a new environment starts
// when its browser process has ended (the runtime reports that where it
// can; after kBrowserExitWaitMs the new one starts regardless). A newer
// runtime installed meanwhile is taken now.
void recreate() {
  // With an old browser process still leaving, a new environment is on its way.
  if (handing_over() || g_view.stage == Stage::kWaitingForOldBrowser) return;
  if (g_view.new_version) {
    g_view.new_version = false;
    append_log_line("the viewer window moves to the newer WebView2 runtime");
  }
  const Stage creating = g_view.stage;
  com::Ptr<ICoreWebView2Environment> leaving =
      g_view.browser_exited ? com::Ptr<ICoreWebView2Environment>() : g_view.environment;
  release_webview();
  if (leaving) {
    g_view.stage = Stage::kWaitingForOldBrowser;
    g_view.after_wait = creating;
    g_view.leaving = std::move(leaving);
    SetTimer(g_view.window, kStartTimer, kBrowserExitWaitMs, nullptr);
  } else {
    start_again(creating);
  }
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

// Messages still queued for the window would be dropped with it: what they
// carry is let go of, and a waiting download is cancelled.
constexpr window_messages::Release kReleases[] = {
    {window_messages::kAnswer,
     [](LPARAM answer) { webview_bridge::deliver_answer(nullptr, answer); }},
    {window_messages::kDownload, downloads::cancel},
    {window_messages::kHandOver,
     [](LPARAM reason) { delete reinterpret_cast<std::string*>(reason); }},
};
static_assert(window_messages::sweep_is_complete(window_messages::Window::kWebView, kReleases),
              "a message posted to the WebView2 window with heap data is not let go of");

void let_go_of_posted_messages() {
  window_messages::sweep(g_view.window, window_messages::Window::kWebView, kReleases);
}

void hand_over(const std::string& reason) {
  if (g_view.stage == Stage::kGone) return;
  if (g_view.stage != Stage::kHandingOver) enter(Stage::kHandingOver);
  // The Save dialog belongs to the window: the hand-over waits for it.
  if (downloads::dialog_open() || webview_requests::dialog_open()) {
    if (!g_view.hand_over_reason) g_view.hand_over_reason = reason;
    return;
  }
  g_view.stage = Stage::kGone;
  const bool was_visible = IsWindowVisible(g_view.window) != FALSE;
  release_webview();
  KillTimer(g_view.window, kStartTimer);
  g_view.leaving.reset();
  forget_background_variable();
  let_go_of_posted_messages();
  g_standing_window.store(nullptr);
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
      if (wparam) PostMessageW(window, kShown, 0, 0);
      break;
    case kShown:
      refresh();
      give_focus_if_active();
      return 0;
    case WM_POWERBROADCAST:
      if (wparam == PBT_APMRESUMEAUTOMATIC || wparam == PBT_APMRESUMESUSPEND) refresh();
      return TRUE;
    case WM_TIMER:
      if (wparam == kStartTimer) on_start_message();
      if (wparam == link_catchers::kTimer) g_view.catchers.close(false);
      if (wparam == kBootPageTimer) start_boot_page();
      return 0;
    case kStart:
      on_start_message();
      return 0;
    case WM_MOVE:
      if (g_view.controller) g_view.controller->NotifyParentWindowPositionChanged();
      return 0;
    case WM_SETFOCUS:
      if (g_view.controller)
        g_view.controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
      return 0;
    case kPortStanding:
      on_port_standing_message(static_cast<PortStanding>(wparam));
      return 0;
    case webview_bridge::kAnswerMessage:
      webview_bridge::deliver_answer(g_view.webview.get(), lparam);
      return 0;
    case downloads::kDownloadMessage:
      downloads::ask_where_to_save(lparam, g_view.window);
      if (auto reason = std::exchange(g_view.hand_over_reason, std::nullopt)) {
        hand_over(*reason);
      }
      return 0;
    case window_messages::kDialog:
      webview_requests::show_dialog(window);
      if (auto reason = std::exchange(g_view.hand_over_reason, std::nullopt)) {
        hand_over(*reason);
      }
      return 0;
    case kLinkCaught:
      g_view.catchers.close(false);
      return 0;
    case kRestart:
      recreate();
      return 0;
    case kHandOver: {
      std::unique_ptr<std::string> reason(reinterpret_cast<std::string*>(lparam));
      hand_over(*reason);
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
  g_standing_window.store(g_view.window);
  set_port_standing_listener(on_port_standing);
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
