#include "shell/win32/webview_window.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "shell/boot_command.h"
#include "shell/win32/com.h"
#include "shell/win32/downloads.h"
#include "shell/win32/service_workers.h"
#include "shell/win32/viewer_frame.h"
#include "shell/win32/webview_bridge.h"
#include "shell/win32/webview_link_catchers.h"
#include "shell/win32/webview_policy.h"
#include "shell/win32/webview_requests.h"
#include "shell/win32/webview_state.h"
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
// A boot page the recovery asked for after a pause.
constexpr UINT_PTR kBootPageTimer = 3;

// The window, for the watchdog's thread.
std::atomic<HWND> g_standing_window{nullptr};

void hand_over(const std::string& reason);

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

// The first boot page of a new webview.
void load_first_boot_page(unsigned generation) {
  // Its service workers were cleared just now, and it has no caught windows
  // yet: the core's load is this navigation.
  g_view.policy.core().load_boot_page();
  navigate_to_boot_page();
  // Started: a later failure has its retry again.
  if (is_current(generation)) enter(Stage::kRunning);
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

}  // namespace

// The window, its engine and where the engine is in its life.
WebView g_view;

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

// Out of sight the engine may give memory back, while the viewer's scripts
// and its connection keep running (suspending the page would pause them).
void set_page_visible(bool visible) {
  if (g_view.controller) g_view.controller->put_IsVisible(visible ? TRUE : FALSE);
  if (auto memory = g_view.webview.query<ICoreWebView2_19>(IID_ICoreWebView2_19)) {
    memory->put_MemoryUsageTargetLevel(visible ? COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_NORMAL
                                               : COREWEBVIEW2_MEMORY_USAGE_TARGET_LEVEL_LOW);
  }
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

namespace {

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
