#include "platform/crash_trace.h"
#include "shell/gtk/web_view.h"

#include <glib/gstdio.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "shell/boot_command.h"
#include "shell/bridge.h"
#include "shell/gtk/engine_folders.h"
#include "shell/gtk/network_proxy.h"
#include "shell/gtk/page_answers.h"
#include "shell/gtk/rendering_probe.h"
#include "shell/gtk/web_policy.h"
#include "shell/manifest.h"

namespace korvel {
namespace {

constexpr const char* kScheme = "korvel";
constexpr const char* kAppOrigin = "korvel://app";
constexpr const char* kNotFoundText = "Not found";
constexpr guint kOkStatus = 200;
constexpr guint kRefusedStatus = 403;
constexpr guint kNotFoundStatus = 404;
constexpr guint kFailedStatus = 500;
constexpr const char* kBootPageResource = "/app/korvel/desktop/index.html";
// The engine's switch for service workers: a worker registered on the
// daemon's origin would see every later visit there, login codes included.
constexpr const char* kServiceWorkersFeature = "ServiceWorkers";
// Commands are requests of the app's own scheme: the host answers them
// without a script engine of its own, and no other origin may load them.
constexpr std::string_view kInvokePrefix = "korvel://app/invoke/";

// `window.korvel.invoke(name, args)`: one request per call, its answer's
// body the command's text; a failed command rejects with that text.
constexpr const char* kPageTransport = R"js(
  const invoke = (name, args) => fetch('korvel://app/invoke/' + encodeURIComponent(String(name)))
      .then((answer) => answer.text().then((text) => {
        if (answer.ok) return text;
        throw new Error(text);
      }));)js";

std::string page_script() { return bridge::page_script("", kPageTransport); }

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

void respond(WebKitURISchemeRequest* request, guint status, const char* content_type,
             GBytes* body) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_content_type(response, content_type);
  if (status != kOkStatus) webkit_uri_scheme_response_set_status(response, status, nullptr);
  // The page's own origin may read the answer (a request of a custom scheme
  // is a cross-origin one to the engine); no other origin may.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kAppOrigin);
  // A login code in a command's answer is for this one call, never a cache.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void respond_text(WebKitURISchemeRequest* request, guint status, const std::string& text) {
  GBytes* body = g_bytes_new(text.data(), text.size());
  respond(request, status, "text/plain; charset=utf-8", body);
  g_bytes_unref(body);
}

// One call of the host command on its way from a worker thread back to the
// page. Holds the request until the main thread answers it.
struct PendingCall {
  WebKitURISchemeRequest* request;
  CommandOutcome outcome;
};

gboolean answer_on_main_thread(gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  // A page that went away meanwhile cancelled its request; the engine drops
  // the answer.
  respond_text(call->request, call->outcome.ok ? kOkStatus : kFailedStatus, call->outcome.text);
  g_object_unref(call->request);
  delete call;
  return G_SOURCE_REMOVE;
}

// The hop from the command's worker back to the main thread.
void hop_to_main_thread(void* data, CommandOutcome&& outcome) {
  auto* call = static_cast<PendingCall*>(data);
  call->outcome = std::move(outcome);
  // Not idle priority: while the page animates its spinner, redraws keep
  // the main loop busy and an idle source could wait for many seconds.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, answer_on_main_thread, call, nullptr);
}

// The blocking work runs on a thread of its own so the main thread, which
// delivers page requests, never waits for the daemon.
void start_boot_command(WebKitURISchemeRequest* request) {
  bridge::run_on_worker(hop_to_main_thread,
                        new PendingCall{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), {}});
}

// The request comes from a document of the app's own origin: the boot page,
// not a page the window shows meanwhile that still has a request under way.
bool from_app_origin(WebKitURISchemeRequest* request) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin =
      headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  return origin != nullptr && std::string_view(origin) == kAppOrigin;
}

void on_command(WebKitURISchemeRequest* request, std::string_view uri) {
  // Commands are for the boot page only, never for the viewer or anything
  // else the window may have navigated to.
  WebKitWebView* web_view = webkit_uri_scheme_request_get_web_view(request);
  if (web_view == nullptr || !is_boot_page(webkit_web_view_get_uri(web_view)) ||
      !from_app_origin(request)) {
    respond_text(request, kRefusedStatus, std::string(bridge::kRefusedText));
    return;
  }
  std::string escaped(uri.substr(kInvokePrefix.size()));
  char* raw = g_uri_unescape_string(escaped.c_str(), nullptr);
  std::string name = raw != nullptr ? raw : "";
  g_free(raw);
  if (name == bridge::kCommandName) {
    start_boot_command(request);
  } else {
    respond_text(request, kNotFoundStatus, bridge::unknown_command_text(name));
  }
}

// The boot page and the commands are the scheme's only addresses. Anything
// else gets a fixed answer that repeats nothing of the address asked for.
void serve_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view address = uri != nullptr ? uri : "";
  if (starts_with(address, kInvokePrefix)) {
    on_command(request, address.substr(0, address.find_first_of("?#")));
    return;
  }
  GBytes* page = is_boot_page(uri) ? g_resources_lookup_data(kBootPageResource,
                                                             G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)
                                   : nullptr;
  if (page == nullptr) {
    respond_text(request, kNotFoundStatus, kNotFoundText);
    return;
  }
  respond(request, kOkStatus, "text/html", page);
  g_bytes_unref(page);
}

// Workers that an earlier run (or an older Korvel) let a page register. The
// registrations are looked up first and then removed one by one: a plain
// clear sent while the engine's network process is still starting is lost
// now and then.
void remove_found_service_workers(GObject* source, GAsyncResult* result, gpointer) {
  auto* data = WEBKIT_WEBSITE_DATA_MANAGER(source);
  GList* found = webkit_website_data_manager_fetch_finish(data, result, nullptr);
  if (found == nullptr) return;
  webkit_website_data_manager_remove(data, WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS, found,
                                     nullptr, nullptr, nullptr);
  g_list_free_full(found, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
}

void clear_service_workers(WebKitWebsiteDataManager* data) {
  webkit_website_data_manager_fetch(data, WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS, nullptr,
                                    remove_found_service_workers, nullptr);
}

void switch_off_service_workers(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), kServiceWorkersFeature) == 0) {
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
}

// The one web context of the program, with the app's scheme: its own origin,
// secure (like https) and local (no web page may load or link to it).
WebKitWebContext* viewer_web_context() {
  static WebKitWebContext* context = nullptr;
  if (context != nullptr) return context;
  WebKitWebsiteDataManager* data = create_website_data_manager();
  keep_loopback_off_proxies(data);
  context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // One page at a time and never a way back: a browser's back-forward and
  // memory caches would only keep the boot page alive beside the viewer.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, serve_app_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_local(security, kScheme);
  refuse_downloads(context);
  return context;
}

}  // namespace

bool is_boot_page(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view address = uri;
  return address.substr(0, address.find('#')) == kBootPageUri;
}

void prepare_web_engine() { viewer_web_context(); }

GtkWidget* create_web_view() {
  WebKitWebContext* context = viewer_web_context();
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  static const char* const kAllowList[] = {kBootPageUri, nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      page_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kAllowList, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  auto* web_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", manager, nullptr));
  g_object_unref(manager);

  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(web_view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  switch_off_service_workers(settings);
  apply_rendering_path(settings);
  clear_service_workers(webkit_web_context_get_website_data_manager(context));
  // Before the policy, whose load-failed handler may end the signal.
  answer_page_requests(WEBKIT_WEB_VIEW(web_view));
  log_proxy_rules();
  apply_web_policy(WEBKIT_WEB_VIEW(web_view));
  return web_view;
}

}  // namespace korvel
