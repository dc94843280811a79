#include "shell/win32/webview_bridge.h"

#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "platform/wide_text_win32.h"
#include "shell/boot_command.h"
#include "shell/bridge.h"
#include "shell/win32/com.h"

namespace korvel::webview_bridge {
namespace {

using nlohmann::json;

// The page script's value is 32 hex digits; anything much longer is not it.
constexpr std::size_t kMaxDocumentKey = 64;

// Page side. Only the top-level document of the app's origin gets the
// bridge; the host checks the sender again, since a page can post to the
// channel without it. Ids start at 1 in every document, so each call also
// carries a random value made for this document, and the host echoes it: an
// answer meant for an earlier document (a reload while a call was running)
// is dropped here. The host's word that it refused a navigation becomes the
// page event the boot page waits for.
constexpr const char* kPageTransport =
    R"js(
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
  });)js";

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

// A call on its way to the command's worker.
struct Call {
  HWND window;
  CallKey key;
};

// The hop from the command's worker back to the window's thread. The answer
// must reach the window: a failed post is tried again while the window
// exists.
void hop_to_window(void* data, CommandOutcome&& outcome) {
  const std::unique_ptr<Call> call(static_cast<Call*>(data));
  auto* answer = new (std::nothrow) Answer{reply_json(call->key, outcome.ok, outcome.text)};
  if (answer == nullptr) return;
  while (!PostMessageW(call->window, kAnswerMessage, 0, reinterpret_cast<LPARAM>(answer))) {
    if (!IsWindow(call->window)) {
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
  return platform::widen(bridge::page_script(
      "  const appOrigin = '" + platform::narrow(kAppOrigin) + "';\n", kPageTransport));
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
    post_reply(webview, reply_json(key, false, std::string(bridge::kRefusedText)));
    return;
  }
  const auto name =
      call.value("name", json()).is_string() ? call["name"].get<std::string>() : std::string();
  if (name != bridge::kCommandName) {
    post_reply(webview, reply_json(key, false, bridge::unknown_command_text(name)));
    return;
  }
  bridge::run_on_worker(hop_to_window, new Call{window, key});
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
