// The WebView2 window's environment and controller: asked for with the
// boot page's colour, so that no white shows before the page's first frame,
// and each completion checked against the environment it belongs to.
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/environment.h"
#include "shell/manifest.h"
#include "shell/win32/boot_view.h"
#include "shell/win32/com.h"
#include "shell/win32/webview_state.h"
#include "supervisor/log.h"

namespace korvel::webview_window {
namespace {

// Read by the runtime as the webview's first background; for runtimes whose
// controller options cannot carry the colour.
constexpr const wchar_t* kBackgroundVariable = L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR";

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

// Where neither could carry it.
void show_boot_colour_first() {
  if (g_view.coloured_at_creation) return;
  auto controller = g_view.controller.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2);
  if (controller) controller->put_DefaultBackgroundColor(boot_colour());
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

}  // namespace

// Once a controller was made: the daemon and its shells, started later,
// do not inherit it.
void forget_background_variable() {
  if (g_view.own_background_variable) SetEnvironmentVariableW(kBackgroundVariable, nullptr);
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

}  // namespace korvel::webview_window
