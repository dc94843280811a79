#include "shell/win32/webview_bridge.h"

#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "platform/wide_text_win32.h"
#include "shell/boot_command.h"
#include "shell/win32/com.h"

namespace korvel::webview_bridge {
namespace {

using nlohmann::json;

constexpr const char* kCommandName = "ensure_daemon_and_url";
// The page script's value is 32 hex digits; anything much longer is not it.
constexpr std::size_t kMaxDocumentKey = 64;

// Page side. Only the top-level document of the app's origin gets the
// bridge; the host checks the sender again, since a page can post to the
// channel without it. Ids start at 1 in every document, so each call also
// carries a random value made for this document, and the host echoes it: an
// answer meant for an earlier document (a reload while a call was running)
// is dropped here. The host's word that it refused a navigation becomes the
// page event the boot page waits for. `hint` is the failed state's hint, as
// text.
constexpr const wchar_t* kPageScriptBody =
    LR"js(
  if (window !== window.top || location.origin !== appOrigin) return;
  const channel = window.chrome && window.chrome.webview;
  if (!channel) return;
  const documentKey = Array.from(crypto.getRandomValues(new Uint32Array(4)),
      (word) => word.toString(16).padStart(8, '0')).join('');
  const pending = new Map();
  let nextId = 0;
  channel.addEventListener('message', (event) => {
    const reply = event.data;
    if (!reply || typeof reply !== 'object') return;
    if (reply.event === 'navigation-refused') {
      window.dispatchEvent(new Event('korvel-navigation-refused'));
      return;
    }
    if (reply.doc !== documentKey || !pending.has(reply.id)) return;
    const call = pending.get(reply.id);
    pending.delete(reply.id);
    if (reply.ok) call.resolve(String(reply.value)); else call.reject(new Error(String(reply.value)));
  });
  const invoke = (name, args) => new Promise((resolve, reject) => {
    const id = ++nextId;
    pending.set(id, {resolve, reject});
    try {
      channel.postMessage(
          {id, doc: documentKey, name: String(name), args: args === undefined ? null : args});
    } catch (error) {
      pending.delete(id);
      reject(error);
    }
  });
  Object.defineProperty(window, 'korvel', {value: Object.freeze({invoke, hint})});
})();)js";

// An answer on its way from a worker to the page.
struct Answer {
  std::string reply;  // the JSON the page receives
};

// A call is known by its id and the document's own value.
struct CallKey {
  json id;
  json doc;
};

std::string reply_json(const CallKey& call, bool ok, const std::string& value) {
  return json{{"id", call.id}, {"doc", call.doc}, {"ok", ok}, {"value", value}}.dump(
      -1, ' ', false, json::error_handler_t::replace);
}

void post_reply(ICoreWebView2* webview, const std::string& reply) {
  webview->PostWebMessageAsJson(platform::widen(reply).c_str());
}

// On a thread of its own. The answer must reach the window: a failed post
// is tried again while the window exists.
void run_command(HWND window, CallKey call) {
  const CommandOutcome outcome = run_boot_command();
  auto* answer = new (std::nothrow) Answer{reply_json(call, outcome.ok, outcome.text)};
  if (answer == nullptr) return;
  while (!PostMessageW(window, kAnswerMessage, 0, reinterpret_cast<LPARAM>(answer))) {
    if (!IsWindow(window)) {
      delete answer;
      return;
    }
    Sleep(50);
  }
}

}  // namespace

bool is_app_address(std::wstring_view uri) {
  return uri.size() > kAppOrigin.size() && uri.starts_with(kAppOrigin) &&
         uri[kAppOrigin.size()] == L'/';
}

bool shows_app_document(ICoreWebView2* webview) {
  com::TaskString source;
  return SUCCEEDED(webview->get_Source(source.put())) && is_app_address(source.get());
}

std::wstring page_script() {
  const std::string hint =
      json(boot_page_hint()).dump(-1, ' ', false, json::error_handler_t::replace);
  return L"(() => {\n  'use strict';\n  const appOrigin = '" + std::wstring(kAppOrigin) +
         L"';\n  const hint = " + platform::widen(hint) + L";" + kPageScriptBody;
}

void on_message(ICoreWebView2* webview, ICoreWebView2WebMessageReceivedEventArgs* args,
                HWND window) {
  com::TaskString source;
  com::TaskString message;
  if (FAILED(args->get_Source(source.put())) || FAILED(args->get_WebMessageAsJson(message.put()))) {
    return;
  }
  const json call = json::parse(platform::narrow(message.get()), nullptr, false);
  // Without an id there is nobody to answer: not a call of the bridge.
  if (!call.is_object() || !call.contains("id") || !call["id"].is_number_integer()) return;
  // A document value that is not a short text is no value of the bridge's.
  json doc = call.value("doc", json());
  if (!doc.is_string() || doc.get_ref<const std::string&>().size() > kMaxDocumentKey) doc = nullptr;
  const CallKey key{call["id"], doc};
  // This event carries the top-level document's messages only; both it and
  // the document now shown must be the app's own.
  if (!is_app_address(source.get()) || !shows_app_document(webview)) {
    post_reply(webview, reply_json(key, false, "command refused: not the app's own page"));
    return;
  }
  const auto name =
      call.value("name", json()).is_string() ? call["name"].get<std::string>() : std::string();
  if (name != kCommandName) {
    post_reply(webview, reply_json(key, false, "unknown command: " + name));
    return;
  }
  try {
    std::thread(run_command, window, key).detach();
  } catch (const std::system_error& e) {
    post_reply(webview,
               reply_json(key, false, std::string("ensure_daemon_and_url failed: ") + e.what()));
  }
}

void tell_navigation_refused(ICoreWebView2* webview) {
  if (shows_app_document(webview)) post_reply(webview, R"({"event":"navigation-refused"})");
}

void deliver_answer(ICoreWebView2* webview, LPARAM raw) {
  std::unique_ptr<Answer> answer(reinterpret_cast<Answer*>(raw));
  // After a navigation away the reply would reach another page: dropped.
  if (webview != nullptr && shows_app_document(webview)) post_reply(webview, answer->reply);
}

}  // namespace korvel::webview_bridge
