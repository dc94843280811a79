#include "shell/win32/webview_policy.h"

#include <string>
#include <string_view>
#include <utility>

#include "daemon_client/viewer_url.h"
#include "platform/wide_text_win32.h"
#include "shell/boot_command.h"
#include "shell/navigation_policy.h"
#include "shell/win32/com.h"
#include "shell/win32/webview_bridge.h"
#include "supervisor/log.h"

namespace korvel::webview_policy {
namespace {

using webview_bridge::is_app_address;

const std::string kBootPage = platform::narrow(webview_bridge::kBootPageUri);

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

// A runtime too old to tell the kind: a new document.
COREWEBVIEW2_NAVIGATION_KIND kind_of(ICoreWebView2NavigationStartingEventArgs* args) {
  auto kinds = com::Ptr<ICoreWebView2NavigationStartingEventArgs>::share(args)
                   .query<ICoreWebView2NavigationStartingEventArgs3>(
                       IID_ICoreWebView2NavigationStartingEventArgs3);
  COREWEBVIEW2_NAVIGATION_KIND kind = COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT;
  if (kinds) kinds->get_NavigationKind(&kind);
  return kind;
}

// Failures that are no fault of the daemon's: a navigation cancelled (by
// Korvel's policy, or replaced by the next one), or a page asking for
// credentials.
bool ended_on_purpose(COREWEBVIEW2_WEB_ERROR_STATUS status) {
  return status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED ||
         status == COREWEBVIEW2_WEB_ERROR_STATUS_VALID_AUTHENTICATION_CREDENTIALS_REQUIRED ||
         status == COREWEBVIEW2_WEB_ERROR_STATUS_VALID_PROXY_AUTHENTICATION_REQUIRED;
}

}  // namespace

bool catch_link(ICoreWebView2NavigationStartingEventArgs* args) {
  com::TaskString uri;
  if (FAILED(args->get_Uri(uri.put()))) {
    args->put_Cancel(TRUE);
    return false;
  }
  if (is_blank_page(platform::narrow(uri.get()))) return false;
  args->put_Cancel(TRUE);
  hand_to_browser(uri.get());
  return true;
}

void Policy::on_navigation_starting(ICoreWebView2* webview,
                                    ICoreWebView2NavigationStartingEventArgs* args) {
  com::TaskString uri;
  if (FAILED(args->get_Uri(uri.put()))) return;
  // The boot page asks for a login code as it loads: only Korvel's own load
  // of it goes ahead, or the boot page reloading itself, never a step back
  // to it or another page sending the window to the app's origin.
  if (is_app_address(uri.get())) {
    const COREWEBVIEW2_NAVIGATION_KIND kind = kind_of(args);
    const bool own =
        own_boot_page_expected_ && kind != COREWEBVIEW2_NAVIGATION_KIND_BACK_OR_FORWARD;
    if (own) own_boot_page_expected_ = false;
    const bool reloads_itself =
        kind == COREWEBVIEW2_NAVIGATION_KIND_RELOAD && webview_bridge::shows_app_document(webview);
    if ((own || reloads_itself) &&
        window_navigation_target(platform::narrow(uri.get()), kBootPage) ==
            NavigationTarget::kWindow) {
      refused_script_window_ = false;
      viewer_navigation_.reset();
      return;
    }
    args->put_Cancel(TRUE);
    return;
  }
  const std::string address = platform::narrow(uri.get());
  const auto target = window_navigation_target(address, kBootPage);
  if (target == NavigationTarget::kWindow) {
    refused_script_window_ = false;
    UINT64 id = 0;
    if (FAILED(args->get_NavigationId(&id))) {
      viewer_navigation_.reset();
    } else {
      viewer_navigation_ = id;
    }
    return;
  }
  args->put_Cancel(TRUE);
  hand_to_browser(uri.get());
  webview_bridge::tell_navigation_refused(webview);
}

// Never another site under the window's name, and never a request of the
// app's origin that would go out to the network.
void Policy::on_frame_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
  com::TaskString uri;
  if (FAILED(args->get_Uri(uri.put()))) return;
  const std::string address = platform::narrow(uri.get());
  const bool app = is_app_address(uri.get());
  if (window_navigation_target(address, kBootPage) == NavigationTarget::kWindow &&
      (!app || serves_frames_)) {
    return;
  }
  args->put_Cancel(TRUE);
}

NewWindow Policy::on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args) {
  // Handled without a new webview: no window opens here.
  args->put_Handled(TRUE);
  // No browser tabs opened by a script on its own; told once per page.
  BOOL user = FALSE;
  if (FAILED(args->get_IsUserInitiated(&user)) || !user) {
    if (!std::exchange(refused_script_window_, true)) {
      append_log_line("the viewer window opened nothing for a script that asked for a new "
                      "window without a click or key");
    }
    return NewWindow::kNone;
  }
  com::TaskString uri;
  if (FAILED(args->get_Uri(uri.put()))) return NewWindow::kNone;
  if (is_blank_page(platform::narrow(uri.get()))) return NewWindow::kCatch;
  hand_to_browser(uri.get());
  return NewWindow::kNone;
}

std::optional<int> Policy::failed_viewer_load(
    ICoreWebView2NavigationCompletedEventArgs* args) const {
  BOOL success = TRUE;
  UINT64 id = 0;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  if (!viewer_navigation_ || FAILED(args->get_IsSuccess(&success)) || success ||
      FAILED(args->get_NavigationId(&id)) || id != *viewer_navigation_ ||
      FAILED(args->get_WebErrorStatus(&status)) || ended_on_purpose(status)) {
    return std::nullopt;
  }
  return static_cast<int>(status);
}

}  // namespace korvel::webview_policy
