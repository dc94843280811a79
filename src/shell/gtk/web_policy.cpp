#include "shell/gtk/web_policy.h"

#include <string>

#include "daemon_client/viewer_url.h"
#include "shell/boot_command.h"
#include "shell/gtk/context_menu.h"
#include "shell/gtk/web_view.h"
#include "shell/navigation_policy.h"
#include "supervisor/launch.h"
#include "supervisor/log.h"
#include "supervisor/watchdog.h"

namespace korvel {
namespace {

// A web process that dies again this soon after the last time is given a
// pause before the next boot page, so a page that kills it at once cannot
// keep the machine busy.
constexpr gint64 kQuickCrashWindowUs = 10 * G_USEC_PER_SEC;
constexpr guint kQuickCrashPauseMs = 3000;
constexpr const char* kNavigationRefusedScript =
    "window.dispatchEvent(new Event('korvel-navigation-refused'));";

// A page may send the user elsewhere on purpose (a link, a form, a server's
// redirect), but a script or a frame that loads another origin by itself does
// not get to open the browser.
bool user_meant_to_leave(WebKitNavigationAction* action) {
  WebKitNavigationType type = webkit_navigation_action_get_navigation_type(action);
  return webkit_navigation_action_is_user_gesture(action) ||
         webkit_navigation_action_is_redirect(action) ||
         type == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
         type == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED;
}

void open_in_browser(const char* uri) { hand_url_to_browser(without_login_code(uri)); }

// The boot page waits on "Connecting…" for the step it asked for: told that
// the window refused a navigation, it shows its failed state with Retry.
// Any other page ignores the event.
void tell_page_refused(WebKitWebView* web_view) {
  webkit_web_view_evaluate_javascript(web_view, kNavigationRefusedScript, -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// The boot page asks for a login code as it loads: only Korvel's own load
// of it may show it, or the boot page reloading itself, never a step back to
// it or another page sending the window there.
gboolean decide_boot_page(WebKitWebView* web_view, WebKitNavigationPolicyDecision* decision,
                          bool new_window) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(decision);
  const WebKitNavigationType type = webkit_navigation_action_get_navigation_type(action);
  const bool own = !new_window && type != WEBKIT_NAVIGATION_TYPE_BACK_FORWARD &&
                   take_own_boot_page_load(web_view);
  const bool reloads_itself =
      type == WEBKIT_NAVIGATION_TYPE_RELOAD && is_boot_page(webkit_web_view_get_uri(web_view));
  if (own || (!new_window && reloads_itself)) {
    webkit_policy_decision_use(WEBKIT_POLICY_DECISION(decision));
  } else {
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  }
  return TRUE;
}

gboolean decide_navigation(WebKitWebView* web_view, WebKitNavigationPolicyDecision* decision,
                           bool new_window) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(decision);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr) uri = "";
  if (is_boot_page(uri)) return decide_boot_page(web_view, decision, new_window);
  // The port is read now (the daemon may have moved since the boot page ran),
  // and the address the boot page was handed stays allowed.
  NavigationTarget target = window_navigation_target(uri, kBootPageUri);
  if (!new_window && target == NavigationTarget::kWindow) {
    webkit_policy_decision_use(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
  }
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  if (!new_window) tell_page_refused(web_view);
  // Every new window is the browser's, the viewer's own address included.
  bool to_browser = new_window
                        ? is_web_address(uri)
                        : target == NavigationTarget::kBrowser && user_meant_to_leave(action);
  if (to_browser) open_in_browser(uri);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView* web_view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      return decide_navigation(web_view, WEBKIT_NAVIGATION_POLICY_DECISION(decision), false);
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      return decide_navigation(web_view, WEBKIT_NAVIGATION_POLICY_DECISION(decision), true);
    default:
      // Responses: the engine shows what it can and turns the rest into
      // downloads, which refuse_downloads cancels.
      return FALSE;
  }
}

gboolean cancel_before_saving(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // Cancelled before the engine picks a file, and refused a file should it
  // get as far as asking for one.
  g_signal_connect(download, "decide-destination", G_CALLBACK(cancel_before_saving), nullptr);
  webkit_download_cancel(download);
}

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    default:
      return "was ended";
  }
}

gboolean load_boot_page_later(gpointer web_view) {
  load_boot_page(WEBKIT_WEB_VIEW(web_view));
  return G_SOURCE_REMOVE;
}

void on_web_process_terminated(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  static gint64 last_time = 0;
  gint64 now = g_get_monotonic_time();
  bool again_soon = last_time != 0 && now - last_time < kQuickCrashWindowUs;
  last_time = now;
  if (quitting.load()) return;
  append_log_line(std::string("viewer web process ") + termination_text(reason) +
                  "; loading the boot page again");
  // The boot page ensures the daemon and signs the viewer in afresh.
  if (again_soon) {
    g_timeout_add(kQuickCrashPauseMs, load_boot_page_later, web_view);
  } else {
    load_boot_page(web_view);
  }
}

// The window's web view, for what the watchdog hears; main thread only.
WebKitWebView* g_web_view = nullptr;
// The window was sent to the boot page because a program without the proof
// answered on the port; main thread only.
bool g_away_from_foreign_port = false;

// A program without the proof answers where the viewer was: the boot page
// takes the daemon's place, and its command finds the port taken.
gboolean leave_the_port(gpointer) {
  g_away_from_foreign_port = true;
  if (g_web_view != nullptr && !is_boot_page(webkit_web_view_get_uri(g_web_view))) {
    load_boot_page(g_web_view);
  }
  return G_SOURCE_REMOVE;
}

// The daemon proves itself again: the boot page brings its viewer back,
// unless the user's Retry already did.
gboolean come_back_to_the_port(gpointer) {
  if (!g_away_from_foreign_port) return G_SOURCE_REMOVE;
  g_away_from_foreign_port = false;
  if (g_web_view != nullptr && is_boot_page(webkit_web_view_get_uri(g_web_view))) {
    load_boot_page(g_web_view);
  }
  return G_SOURCE_REMOVE;
}

// On the watchdog thread.
void on_port_standing(PortStanding heard) {
  note_port_standing(heard);
  g_main_context_invoke(
      nullptr, heard == PortStanding::kNotOurs ? leave_the_port : come_back_to_the_port, nullptr);
}

}  // namespace

void refuse_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

void apply_web_policy(WebKitWebView* web_view) {
  g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   nullptr);
  trim_context_menus(web_view);
  g_web_view = web_view;
  set_port_standing_listener(on_port_standing);
}

}  // namespace korvel
