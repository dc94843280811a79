/*
 * Translates WebView2's navigation, new window and load events into plain values for the window
 * core, and carries out what the core decides: cancelling the event, writing the log line, handing
 * an address to the browser or telling the page. on_navigation_starting and
 * on_navigation_completed work as a pair: they share the navigation id passed to the core and the
 * download flag, which the first clears and the second reads and clears again. Decisions that were
 * logged here are returned without their log text.
 */
#include "shell/win32/webview_policy.h"

#include <string>

#include "daemon_client/viewer_url.h"
#include "platform/wide_text_win32.h"
#include "shell/boot_command.h"
#include "shell/login_code_guard.h"
#include "shell/win32/com.h"
#include "shell/win32/webview_bridge.h"
#include "supervisor/log.h"

namespace korvel::webview_policy {
namespace {

using window_core::Action;
using window_core::NavigationKind;

// Statuses from 400 up count as error pages: 404 does, 304 does not.
constexpr int kFirstHttpError = 400;

window_core::Places places(bool serves_frames) {
  return {platform::narrow(webview_bridge::kBootPageUri),
          platform::narrow(webview_bridge::kAppOrigin), serves_frames};
}

// A runtime too old to tell the kind: a new document.
NavigationKind kind_of(ICoreWebView2NavigationStartingEventArgs* args, bool user) {
  auto kinds = com::Ptr<ICoreWebView2NavigationStartingEventArgs>::share(args)
                   .query<ICoreWebView2NavigationStartingEventArgs3>(
                       IID_ICoreWebView2NavigationStartingEventArgs3);
  // Set beforehand, so that a missing interface or a failed read both leave a new document.
  COREWEBVIEW2_NAVIGATION_KIND kind = COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT;
  if (kinds) kinds->get_NavigationKind(&kind);
  BOOL redirected = FALSE;
  switch (kind) {
    case COREWEBVIEW2_NAVIGATION_KIND_RELOAD:
      return NavigationKind::kReload;
    case COREWEBVIEW2_NAVIGATION_KIND_BACK_OR_FORWARD:
      return NavigationKind::kBackForward;
    default:
      // Asked only after reload and back or forward, so a redirected reload stays a reload. For a
      // new document the redirect wins over the user flag: a clicked link that the server
      // redirects is reported first as kLink, then as kRedirect.
      if (SUCCEEDED(args->get_IsRedirected(&redirected)) && redirected) {
        return NavigationKind::kRedirect;
      }
      return user ? NavigationKind::kLink : NavigationKind::kScript;
  }
}

// Whatever the core decided beyond the event itself is logged here once.
void log_line(const Decision& decision) {
  if (!decision.log.empty()) append_log_line(decision.log);
}

void hand_over(const Decision& decision) {
  if (decision.action == Action::kHandToBrowser) hand_url_to_browser(decision.address);
}

}  // namespace

Policy::Policy() : core_(places(false), recovery::Engine::kWebView2) {}

Decision Policy::on_navigation_starting(ICoreWebView2* webview,
                                        ICoreWebView2NavigationStartingEventArgs* args) {
  com::TaskString uri;
  if (FAILED(args->get_Uri(uri.put()))) return {};
  const std::string address = platform::narrow(uri.get());
  BOOL user = FALSE;
  // An unreadable flag counts as no gesture, so a failed call cannot pass for a click.
  if (FAILED(args->get_IsUserInitiated(&user))) user = FALSE;
  UINT64 id = 0;
  if (FAILED(args->get_NavigationId(&id))) id = 0;
  // A download noted before this point belongs to an earlier navigation and must not explain how
  // this one ends.
  download_since_navigation_ = false;
  // The runtime tells no inputs apart: each flagged navigation is a gesture.
  const window_core::Navigation navigation{address, kind_of(args, user != FALSE),
                                           {user != FALSE, std::nullopt},
                                           leaks_unspent_login_code(address), id};
  // At this event the webview still shows the document being left, so the second argument tells
  // the core where the navigation comes from.
  Decision decision = core_.on_navigation(navigation, webview_bridge::shows_app_document(webview),
                                          window_ports());
  if (decision.action != Action::kLoad) args->put_Cancel(TRUE);
  log_line(decision);
  hand_over(decision);
  // In both cases the navigation was cancelled and the old document stays, so a boot page waiting
  // to be replaced has to hear of it.
  if (decision.action == Action::kRefuseAndTell || decision.action == Action::kHandToBrowser) {
    webview_bridge::tell_navigation_refused(webview);
  }
  // Already written by log_line; emptied so that a caller logging the returned decision does not
  // write it twice.
  decision.log.clear();
  return decision;
}

void Policy::on_frame_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args) {
  com::TaskString uri;
  if (FAILED(args->get_Uri(uri.put()))) return;
  if (core_.on_frame_navigation(platform::narrow(uri.get()), window_ports()).action !=
      Action::kLoad) {
    args->put_Cancel(TRUE);
  }
}

Decision Policy::on_new_window(ICoreWebView2NewWindowRequestedEventArgs* args) {
  // Handled without a new webview: no window opens here.
  args->put_Handled(TRUE);
  BOOL user = FALSE;
  if (FAILED(args->get_IsUserInitiated(&user))) user = FALSE;
  com::TaskString uri;
  std::string address;
  // Only a user's request has its address read. One from script reaches the core with an empty
  // address and no gesture, and the event is already marked handled on either path.
  if (user && FAILED(args->get_Uri(uri.put()))) return {};
  if (user) address = platform::narrow(uri.get());
  Decision decision = core_.on_new_window(
      {address, NavigationKind::kOther, {user != FALSE, std::nullopt},
       leaks_unspent_login_code(address), 0},
      window_ports());
  log_line(decision);
  hand_over(decision);
  decision.log.clear();
  return decision;
}

// True means the window has had its one step to an address, whatever the core made of it, and the
// catcher can be closed; false keeps it waiting.
bool Policy::on_caught_navigation(const window_core::CaughtWindow& window,
                                  ICoreWebView2NavigationStartingEventArgs* args) {
  com::TaskString uri;
  if (FAILED(args->get_Uri(uri.put()))) {
    args->put_Cancel(TRUE);
    return false;
  }
  const std::string address = platform::narrow(uri.get());
  // A blank page is let through uncancelled, since the opener sets the real address later. With a
  // blank page followed by a link, the first call returns false and the second cancels the load
  // and returns true.
  if (is_blank_page(address)) return false;
  args->put_Cancel(TRUE);
  const Decision decision =
      core_.on_caught_navigation(window, address, leaks_unspent_login_code(address));
  log_line(decision);
  hand_over(decision);
  return true;
}

// The runtime reports every load that did not reach its end as no success:
// its web error status and the answer's HTTP status tell a network failure
// from a refusal, an error page, a download or the page's own stop.
Decision Policy::on_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args,
                                         std::uint64_t now_ms) {
  using window_core::LoadEnd;
  BOOL success = TRUE;
  UINT64 id = 0;
  COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  if (FAILED(args->get_IsSuccess(&success)) || FAILED(args->get_NavigationId(&id)) ||
      FAILED(args->get_WebErrorStatus(&status))) {
    return {};
  }
  // Stays 0 on a runtime without the second interface; 0 is below kFirstHttpError, so the choice
  // then rests on the web error status.
  int http_status = 0;
  if (auto with_status = com::Ptr<ICoreWebView2NavigationCompletedEventArgs>::share(args)
                             .query<ICoreWebView2NavigationCompletedEventArgs2>(
                                 IID_ICoreWebView2NavigationCompletedEventArgs2)) {
    with_status->get_HttpStatusCode(&http_status);
  }
  // The fallback for an unsuccessful load that none of the tests below explains.
  LoadEnd end = LoadEnd::kNetworkFailure;
  if (success) {
    end = LoadEnd::kSuccess;
  } else if (status == COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED ||
             status == COREWEBVIEW2_WEB_ERROR_STATUS_VALID_AUTHENTICATION_CREDENTIALS_REQUIRED ||
             status == COREWEBVIEW2_WEB_ERROR_STATUS_VALID_PROXY_AUTHENTICATION_REQUIRED) {
    end = LoadEnd::kCancelled;
  } else if (http_status >= kFirstHttpError) {
    end = LoadEnd::kHttpError;
  } else if (download_since_navigation_) {
    end = LoadEnd::kDownload;
  } else if (status == COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED) {
    end = LoadEnd::kStoppedByPage;
  }
  // Used up by this load, so that a later completion is not read as a download too.
  download_since_navigation_ = false;
  return core_.on_load_finished({id, end, static_cast<int>(status), {}}, now_ms);
}

}  // namespace korvel::webview_policy
