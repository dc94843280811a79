#include "shell/gtk/web_view.h"

#include <webkit2/webkit2.h>

#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "shell/boot_command.h"
#include "shell/gtk/web_policy.h"

namespace korvel {
namespace {

constexpr const char* kScheme = "korvel";
constexpr const char* kNotFoundText = "Not found";
constexpr guint kNotFoundStatus = 404;
constexpr const char* kBootPageResource = "/app/korvel/desktop/index.html";
constexpr const char* kHandlerName = "korvel";
// The bridge's native end lives in a script world of its own: page scripts
// and frames that received no bridge script cannot reach the handler.
constexpr const char* kBridgeWorld = "korvel-bridge";
constexpr const char* kCommandName = "ensure_daemon_and_url";

// Page side: `window.korvel.invoke(name, args)` hands the call to the bridge
// world through DOM events on the document and waits for its answer.
constexpr const char* kPageScript = R"js((() => {
  'use strict';
  const pending = new Map();
  let next_id = 0;
  document.addEventListener('korvel-bridge:reply', (event) => {
    let reply;
    try { reply = JSON.parse(event.detail); } catch { return; }
    const call = pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (reply.ok) call.resolve(reply.value); else call.reject(new Error(reply.value));
  });
  const invoke = (name, args) => new Promise((resolve, reject) => {
    const id = ++next_id;
    let detail;
    try {
      detail = JSON.stringify({id, name: String(name), args: args === undefined ? null : args});
    } catch (error) {
      reject(error);
      return;
    }
    pending.set(id, {resolve, reject});
    document.dispatchEvent(new CustomEvent('korvel-bridge:invoke', {detail}));
  });
  Object.defineProperty(window, 'korvel', {value: Object.freeze({invoke})});
})();)js";

// Bridge world: forwards each call to the native handler and sends back
// exactly one answer for it.
constexpr const char* kBridgeScript = R"js((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.korvel;
  document.addEventListener('korvel-bridge:invoke', (event) => {
    let call;
    try { call = JSON.parse(event.detail); } catch { return; }
    const answer = (ok, value) => document.dispatchEvent(new CustomEvent(
        'korvel-bridge:reply', {detail: JSON.stringify({id: call.id, ok, value: String(value)})}));
    const failure = (error) => answer(false, error && error.message ? error.message : error);
    try {
      Promise.resolve(handler.postMessage({name: call.name, args: call.args}))
          .then((value) => answer(true, value), failure);
    } catch (error) {
      failure(error);
    }
  });
})();)js";

// The boot page's address, with or without a fragment.
bool is_boot_page(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view address = uri;
  return address.substr(0, address.find('#')) == kBootPageUri;
}

// The boot page is the scheme's only page. Anything else gets a fixed answer
// that repeats nothing of the address asked for.
void serve_app_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GBytes* page = is_boot_page(uri) ? g_resources_lookup_data(kBootPageResource,
                                                             G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)
                                   : nullptr;
  bool found = page != nullptr;
  if (!found) page = g_bytes_new_static(kNotFoundText, std::strlen(kNotFoundText));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(page);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(page)));
  webkit_uri_scheme_response_set_content_type(response,
                                              found ? "text/html" : "text/plain; charset=utf-8");
  if (!found) webkit_uri_scheme_response_set_status(response, kNotFoundStatus, kNotFoundText);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(page);
}

// The one web context of the program, with the app's scheme: its own origin,
// secure (like https) and local (no web page may load or link to it).
WebKitWebContext* viewer_web_context() {
  static WebKitWebContext* context = nullptr;
  if (context != nullptr) return context;
  context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, serve_app_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_local(security, kScheme);
  refuse_downloads(context);
  return context;
}

// One call of the host command on its way from a worker thread back to the
// page. Holds the reply (and the JS context the answer is made in) until the
// main thread answers it.
struct PendingCall {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  CommandOutcome outcome;
};

void answer(WebKitScriptMessageReply* reply, JSCContext* context, const CommandOutcome& outcome) {
  if (outcome.ok) {
    JSCValue* value = jsc_value_new_string(context, outcome.text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, outcome.text.c_str());
  }
}

gboolean answer_on_main_thread(gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  answer(call->reply, call->context, call->outcome);
  webkit_script_message_reply_unref(call->reply);
  g_object_unref(call->context);
  delete call;
  return G_SOURCE_REMOVE;
}

// The blocking work runs on a thread of its own so the main thread, which
// delivers page messages, never waits for the daemon.
void start_boot_command(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto* call = new PendingCall{
      webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context)), {}};
  try {
    std::thread([call] {
      call->outcome = run_boot_command();
      // Not idle priority: while the page animates its spinner, redraws keep
      // the main loop busy and an idle source could wait for many seconds.
      g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, answer_on_main_thread, call, nullptr);
    }).detach();
  } catch (const std::system_error& e) {
    call->outcome = {false, std::string("ensure_daemon_and_url failed: ") + e.what()};
    answer_on_main_thread(call);
  }
}

std::string command_name(JSCValue* message) {
  if (!jsc_value_is_object(message)) return {};
  JSCValue* name = jsc_value_object_get_property(message, "name");
  std::string text;
  if (jsc_value_is_string(name)) {
    char* raw = jsc_value_to_string(name);
    text = raw;
    g_free(raw);
  }
  g_object_unref(name);
  return text;
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer web_view) {
  // Commands are for the boot page only, never for the viewer or anything
  // else the window may have navigated to.
  if (!is_boot_page(webkit_web_view_get_uri(WEBKIT_WEB_VIEW(web_view)))) {
    webkit_script_message_reply_return_error_message(reply,
                                                     "command refused: not the app's own page");
    return TRUE;
  }
  std::string name = command_name(message);
  if (name == kCommandName) {
    start_boot_command(reply, jsc_value_get_context(message));
  } else {
    webkit_script_message_reply_return_error_message(reply, ("unknown command: " + name).c_str());
  }
  return TRUE;
}

void add_script(WebKitUserContentManager* manager, const char* source, const char* world) {
  static const char* const kAllowList[] = {kBootPageUri, nullptr};
  constexpr auto kFrames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
  constexpr auto kWhen = WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START;
  WebKitUserScript* script =
      world != nullptr
          ? webkit_user_script_new_for_world(source, kFrames, kWhen, world, kAllowList, nullptr)
          : webkit_user_script_new(source, kFrames, kWhen, kAllowList, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

void prepare_web_engine() { viewer_web_context(); }

GtkWidget* create_web_view() {
  WebKitWebContext* context = viewer_web_context();
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // The page's own world has no name; the bridge world is private.
  add_script(manager, kPageScript, nullptr);
  add_script(manager, kBridgeScript, kBridgeWorld);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName,
                                                                         kBridgeWorld);
  auto* web_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", manager, nullptr));
  g_signal_connect(manager, "script-message-with-reply-received::korvel",
                   G_CALLBACK(on_bridge_message), web_view);
  g_object_unref(manager);

  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(web_view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  apply_web_policy(WEBKIT_WEB_VIEW(web_view));
  return web_view;
}

}  // namespace korvel
