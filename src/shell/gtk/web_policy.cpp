#include "shell/gtk/web_policy.h"

#include <string>
#include <vector>

#include "daemon_client/viewer_url.h"
#include "shell/boot_command.h"
#include "shell/gtk/context_menu.h"
#include "shell/gtk/page_answers.h"
#include "shell/gtk/web_view.h"
#include "shell/login_code_guard.h"
#include "shell/navigation_policy.h"
#include "shell/window_core.h"
#include "supervisor/launch.h"
#include "supervisor/log.h"
#include "supervisor/watchdog.h"

namespace korvel {
namespace {

using window_core::Action;
using window_core::Decision;

constexpr const char* kNavigationRefusedScript =
    "window.dispatchEvent(new Event('korvel-navigation-refused'));";
// The boot page in its failed state, with Retry: recovery gave up.
constexpr const char* kFailedBootPageUri = "korvel://app/index.html#failed";
constexpr const char* kAppOrigin = "korvel://app";

// The window's state; main thread only.
struct Window {
  WebKitWebView* web_view = nullptr;
  window_core::WindowCore core{{kBootPageUri, kAppOrigin, false}, recovery::Engine::kWebKitGtk};
  // The person's presses of a button or a key in the window so far: a
  // gesture opens the browser once at most.
  std::uint64_t inputs = 0;
  std::vector<WebKitWebView*> catchers;
  guint pending_boot_page = 0;
};
Window* g_window = nullptr;

std::uint64_t now_ms() { return static_cast<std::uint64_t>(g_get_monotonic_time() / 1000); }

const char* request_uri(WebKitNavigationAction* action) {
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri != nullptr ? uri : "";
}

window_core::Gesture gesture_of(WebKitNavigationAction* action) {
  return {webkit_navigation_action_is_user_gesture(action) != FALSE, g_window->inputs};
}

window_core::NavigationKind kind_of(WebKitNavigationAction* action) {
  using window_core::NavigationKind;
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      return NavigationKind::kLink;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return NavigationKind::kForm;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
      return NavigationKind::kBackForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
      return NavigationKind::kReload;
    default:
      return webkit_navigation_action_is_redirect(action) ? NavigationKind::kRedirect
                                                          : NavigationKind::kOther;
  }
}

window_core::Navigation navigation_of(WebKitNavigationAction* action) {
  const char* uri = request_uri(action);
  return {uri, kind_of(action), gesture_of(action), leaks_unspent_login_code(uri), 0};
}

void close_catchers();
void act(const Decision& decision, WebKitPolicyDecision* policy = nullptr);

// The boot page waits on "Connecting…" for the step it asked for: told that
// the window refused a navigation, it shows its failed state with Retry.
// Any other page ignores the event.
void tell_page_refused() {
  webkit_web_view_evaluate_javascript(g_window->web_view, kNavigationRefusedScript, -1, nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

gboolean load_pending_boot_page(gpointer) {
  g_window->pending_boot_page = 0;
  begin_own_navigation(g_window->web_view);
  webkit_web_view_load_uri(g_window->web_view, kBootPageUri);
  return G_SOURCE_REMOVE;
}

void start_boot_page(std::uint64_t delay_ms) {
  if (g_window->pending_boot_page != 0) g_source_remove(g_window->pending_boot_page);
  g_window->pending_boot_page = 0;
  if (delay_ms == 0) {
    load_pending_boot_page(nullptr);
  } else {
    g_window->pending_boot_page =
        g_timeout_add(static_cast<guint>(delay_ms), load_pending_boot_page, nullptr);
  }
}

// Carries out what the core decided; `policy` is the engine's question, for
// a decision about a navigation.
void act(const Decision& decision, WebKitPolicyDecision* policy) {
  // Quitting: the engine's processes end with Korvel, no recovery is due.
  if (quitting.load() && policy == nullptr &&
      (decision.action == Action::kLoadBootPage || decision.action == Action::kGiveUp)) {
    return;
  }
  if (!decision.log.empty()) append_log_line(decision.log);
  if (decision.close_caught_windows) close_catchers();
  if (policy != nullptr) {
    if (decision.action == Action::kLoad) {
      webkit_policy_decision_use(policy);
    } else {
      webkit_policy_decision_ignore(policy);
    }
  }
  switch (decision.action) {
    case Action::kRefuseAndTell:
      tell_page_refused();
      break;
    case Action::kHandToBrowser:
      if (policy != nullptr) tell_page_refused();
      hand_url_to_browser(decision.address);
      break;
    case Action::kLoadBootPage:
      start_boot_page(decision.delay_ms);
      break;
    case Action::kGiveUp:
      // No engine to change to: the boot page shows Retry, and only a
      // person's Retry spends another login code.
      g_window->core.load_boot_page();
      begin_own_navigation(g_window->web_view);
      webkit_web_view_load_uri(g_window->web_view, kFailedBootPageUri);
      break;
    default:
      break;
  }
}

gboolean on_decide_policy(WebKitWebView* web_view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // New windows are decided in "create"; responses: the engine shows what
    // it can and turns the rest into downloads, which refuse_downloads
    // cancels.
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  act(g_window->core.on_navigation(navigation_of(action),
                                   is_boot_page(webkit_web_view_get_uri(web_view)),
                                   window_ports()),
      decision);
  return TRUE;
}

// ---- caught link windows ----

constexpr const char* kCaughtKey = "korvel-link-caught";
constexpr const char* kTicketKey = "korvel-link-ticket";

gboolean release_link_catcher(gpointer catcher) {
  gtk_widget_destroy(GTK_WIDGET(catcher));
  g_object_unref(catcher);
  return G_SOURCE_REMOVE;
}

// True the first time only: the catcher has done its work (or had its time)
// and goes, later and not from inside one of its own signals.
bool retire_link_catcher(WebKitWebView* catcher) {
  if (g_object_get_data(G_OBJECT(catcher), kCaughtKey) != nullptr) return false;
  g_object_set_data(G_OBJECT(catcher), kCaughtKey, GINT_TO_POINTER(1));
  std::erase(g_window->catchers, catcher);
  g_idle_add(release_link_catcher, catcher);
  return true;
}

void close_catchers() {
  const std::vector<WebKitWebView*> catchers = g_window->catchers;
  for (WebKitWebView* catcher : catchers) retire_link_catcher(catcher);
}

gboolean on_catcher_expired(gpointer catcher) {
  retire_link_catcher(WEBKIT_WEB_VIEW(catcher));
  g_object_unref(catcher);
  return G_SOURCE_REMOVE;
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
    const auto* ticket = static_cast<const window_core::CaughtWindow*>(
        g_object_get_data(G_OBJECT(catcher), kTicketKey));
    if (retire_link_catcher(catcher) && ticket != nullptr) {
      act(g_window->core.on_caught_navigation(*ticket, uri, leaks_unspent_login_code(uri)));
    }
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page closed the window before giving it an address.
void on_link_catcher_closed(WebKitWebView* catcher, gpointer) { retire_link_catcher(catcher); }

void free_ticket(gpointer ticket) { delete static_cast<window_core::CaughtWindow*>(ticket); }

// Terminal link add-ons open a link by script: window.open() with no
// address, then the new window's location. Such a window gets a view that is
// never shown and runs no script, so that its first navigation can be
// caught; it goes after that, or after a few seconds.
GtkWidget* on_create(WebKitWebView* web_view, WebKitNavigationAction* action, gpointer) {
  const window_core::Navigation request = navigation_of(action);
  const Decision decision = g_window->core.on_new_window(request, window_ports());
  if (decision.action != Action::kCatchBlankWindow) {
    act(decision);
    return nullptr;
  }
  GtkWidget* catcher = webkit_web_view_new_with_related_view(web_view);
  g_object_ref_sink(catcher);
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-javascript", FALSE, "enable-javascript-markup", FALSE, "enable-developer-extras",
      FALSE, nullptr);
  webkit_web_view_set_settings(WEBKIT_WEB_VIEW(catcher), settings);
  g_object_unref(settings);
  g_object_set_data_full(G_OBJECT(catcher), kTicketKey,
                         new window_core::CaughtWindow{request.gesture, now_ms()}, free_ticket);
  g_signal_connect(catcher, "decide-policy", G_CALLBACK(decide_for_link_catcher), nullptr);
  g_signal_connect(catcher, "close", G_CALLBACK(on_link_catcher_closed), nullptr);
  g_window->catchers.push_back(WEBKIT_WEB_VIEW(catcher));
  g_timeout_add(static_cast<guint>(window_core::kCaughtWindowLifetimeMs), on_catcher_expired,
                g_object_ref(catcher));
  return catcher;
}

// ---- downloads and failures ----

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

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  act(g_window->core.on_process_failure(recovery::Failure::kRendererExited,
                                        static_cast<int>(reason), now_ms()));
}

window_core::LoadEnd end_of(const GError* error) {
  using window_core::LoadEnd;
  // One replaced by the next, or a navigation the window refused.
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
      error->domain == WEBKIT_POLICY_ERROR) {
    return LoadEnd::kCancelled;
  }
  if (g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD) ||
      g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    return LoadEnd::kDownload;
  }
  return LoadEnd::kNetworkFailure;
}

// The viewer did not load (the daemon went away between the boot page's
// step and the load, or later): in place of the engine's error page, what
// the core decides.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  if (uri == nullptr || error == nullptr) return FALSE;
  const Decision decision = g_window->core.on_load_finished(
      {0, end_of(error), error->code, error->message != nullptr ? error->message : ""}, now_ms());
  if (decision.action == Action::kNothing && decision.log.empty()) return FALSE;
  act(decision);
  return TRUE;
}

// ---- the port's standing ----

gboolean on_port_standing_main(gpointer heard) {
  if (g_window == nullptr) return G_SOURCE_REMOVE;
  act(g_window->core.on_port_standing(
      static_cast<PortStanding>(GPOINTER_TO_INT(heard)),
      is_boot_page(webkit_web_view_get_uri(g_window->web_view))));
  return G_SOURCE_REMOVE;
}

// On the watchdog thread.
void on_port_standing(PortStanding heard) {
  note_port_standing(heard);
  g_main_context_invoke(nullptr, on_port_standing_main,
                        GINT_TO_POINTER(static_cast<int>(heard)));
}

// A press of a button or a key reaches the page: a gesture of the person's.
gboolean on_input(GtkWidget*, GdkEvent*, gpointer) {
  ++g_window->inputs;
  return FALSE;
}

}  // namespace

void refuse_downloads(WebKitWebContext* context) {
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

void apply_web_policy(WebKitWebView* web_view) {
  g_window = new Window;
  g_window->web_view = web_view;
  g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(web_view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   nullptr);
  g_signal_connect(web_view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
  g_signal_connect(web_view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(web_view, "button-press-event", G_CALLBACK(on_input), nullptr);
  g_signal_connect(web_view, "key-press-event", G_CALLBACK(on_input), nullptr);
  trim_context_menus(web_view);
  set_port_standing_listener(on_port_standing);
}

void load_boot_page(WebKitWebView*) { act(g_window->core.load_boot_page()); }

}  // namespace korvel
