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

// A failure this soon after the last one waits before the next boot page.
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

// Every new window is the browser's, the viewer's own address included; an
// address that is no web page opens nothing.
void open_new_window(const char* uri) {
  if (is_web_address(uri)) open_in_browser(uri);
}

const char* request_uri(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri != nullptr ? uri : "";
}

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
  const char* uri = request_uri(action);
  if (is_boot_page(uri)) return decide_boot_page(web_view, decision, new_window);
  // The port is read now (the daemon may have moved since the boot page ran),
  // and the address the boot page was handed stays allowed.
  NavigationTarget target = window_navigation_target(uri, kBootPageUri);
  if (!new_window && target == NavigationTarget::kWindow) {
    webkit_policy_decision_use(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
  }
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  if (new_window) {
    open_new_window(uri);
    return TRUE;
  }
  tell_page_refused(web_view);
  if (target == NavigationTarget::kBrowser && user_meant_to_leave(action)) open_in_browser(uri);
  return TRUE;
}

constexpr const char* kCaughtKey = "korvel-link-caught";

gboolean release_link_catcher(gpointer catcher) {
  gtk_widget_destroy(GTK_WIDGET(catcher));
  g_object_unref(catcher);
  return G_SOURCE_REMOVE;
}

// True the first time only: the catcher has done its work and goes, later
// and not from inside one of its own signals.
bool retire_link_catcher(WebKitWebView* catcher) {
  if (g_object_get_data(G_OBJECT(catcher), kCaughtKey) != nullptr) return false;
  g_object_set_data(G_OBJECT(catcher), kCaughtKey, GINT_TO_POINTER(1));
  g_idle_add(release_link_catcher, catcher);
  return true;
}

// The hidden window's first step to an address is the link: it goes to the
// browser and the window goes away. It never loads anything itself.
gboolean decide_for_link_catcher(WebKitWebView* catcher, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    const char* uri = request_uri(webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
    if (is_blank_page(uri) && g_object_get_data(G_OBJECT(catcher), kCaughtKey) == nullptr) {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    if (retire_link_catcher(catcher)) open_new_window(uri);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page closed the window before giving it an address.
void on_link_catcher_closed(WebKitWebView* catcher, gpointer) { retire_link_catcher(catcher); }

// Terminal link add-ons open a link by script: window.open() with no address,
// then the new window's location. Such a window gets a view that is never
// shown, so that its first navigation can be caught. A window a script opens
// by itself gets nothing: no browser tab without the user.
GtkWidget* on_create(WebKitWebView* web_view, WebKitNavigationAction* action, gpointer) {
  if (!webkit_navigation_action_is_user_gesture(action)) return nullptr;
  const char* uri = request_uri(action);
  if (!is_blank_page(uri)) {
    open_new_window(uri);
    return nullptr;
  }
  GtkWidget* catcher = webkit_web_view_new_with_related_view(web_view);
  g_object_ref_sink(catcher);
  g_signal_connect(catcher, "decide-policy", G_CALLBACK(decide_for_link_catcher), nullptr);
  g_signal_connect(catcher, "close", G_CALLBACK(on_link_catcher_closed), nullptr);
  return catcher;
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

// The boot page ensures the daemon and signs the viewer in afresh. A failure
// that comes again this soon after the last one, whatever its kind, waits a
// little before the next boot page, so a page or a daemon that fails at once
// cannot keep the window reloading.
void recover_with_boot_page(WebKitWebView* web_view, const std::string& what_happened) {
  static gint64 last_time = 0;
  gint64 now = g_get_monotonic_time();
  bool again_soon = last_time != 0 && now - last_time < kQuickCrashWindowUs;
  last_time = now;
  if (quitting.load()) return;
  append_log_line(what_happened + "; loading the boot page again");
  if (again_soon) {
    g_timeout_add(kQuickCrashPauseMs, load_boot_page_later, web_view);
  } else {
    load_boot_page(web_view);
  }
}

void on_web_process_terminated(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  recover_with_boot_page(web_view, std::string("viewer web process ") + termination_text(reason));
}

// Loads that end without a page on purpose: one replaced by the next, a
// navigation or response the window refused, a download.
bool ended_on_purpose(const GError* error) {
  return g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
         error->domain == WEBKIT_POLICY_ERROR ||
         g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD);
}

// The viewer did not load (the daemon went away between the boot page's
// step and the load, or later): in place of the engine's error page, the
// boot page, which brings the daemon back or shows Retry.
gboolean on_load_failed(WebKitWebView* web_view, WebKitLoadEvent, gchar* uri, GError* error,
                        gpointer) {
  if (uri == nullptr || error == nullptr || ended_on_purpose(error) || !is_web_address(uri) ||
      window_navigation_target(uri, kBootPageUri) != NavigationTarget::kWindow) {
    return FALSE;
  }
  recover_with_boot_page(web_view, std::string("viewer failed to load (") + error->message + ")");
  return TRUE;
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
  g_signal_connect(web_view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(web_view, "create", G_CALLBACK(on_create), nullptr);
  trim_context_menus(web_view);
  g_web_view = web_view;
  set_port_standing_listener(on_port_standing);
}

}  // namespace korvel
