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

// Page side. Only the top-level document of the app's origin gets the
// bridge; the host checks the sender again, since a page can post to the
// channel without it. Replies carry the call's id; each call waits for its own.
constexpr const wchar_t* kPageScriptBody =
    LR"js(
  if (window !== window.top || location.origin !== appOrigin) return;
  const channel = window.chrome && window.chrome.webview;
  if (!channel) return;
  const pending = new Map();
  let nextId = 0;
  channel.addEventListener('message', (event) => {
    const reply = event.data;
    if (!reply || typeof reply !== 'object' || !pending.has(reply.id)) return;
    const call = pending.get(reply.id);
    pending.delete(reply.id);
    if (reply.ok) call.resolve(String(reply.value)); else call.reject(new Error(String(reply.value)));
  });
  const invoke = (name, args) => new Promise((resolve, reject) => {
    const id = ++nextId;
    pending.set(id, {resolve, reject});
    try {
      channel.postMessage({id, name: String(name), args: args === undefined ? null : args});
    } catch (error) {
      pending.delete(id);
      reject(error);
    }
  });
  Object.defineProperty(window, 'korvel', {value: Object.freeze({invoke})});
})();)js";

// An answer on its way from a worker to the page.
struct Answer {
  std::string reply;  // the JSON the page receives
};

std::string reply_json(const json& id, bool ok, const std::string& value) {
  return json{{"id", id}, {"ok", ok}, {"value", value}}.dump(-1, ' ', false,
                                                             json::error_handler_t::replace);
}

void post_reply(ICoreWebView2* webview, const std::string& reply) {
  webview->PostWebMessageAsJson(platform::widen(reply).c_str());
}

bool shows_app_document(ICoreWebView2* webview) {
  com::TaskString source;
  return SUCCEEDED(webview->get_Source(source.put())) && is_app_address(source.get());
}

// On a thread of its own. The answer must reach the window: a failed post
// is tried again while the window exists.
void run_command(HWND window, json id) {
  const CommandOutcome outcome = run_boot_command();
  auto* answer = new (std::nothrow) Answer{reply_json(id, outcome.ok, outcome.text)};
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

std::wstring page_script() {
  return L"(() => {\n  'use strict';\n  const appOrigin = '" + std::wstring(kAppOrigin) + L"';" +
         kPageScriptBody;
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
  const json& id = call["id"];
  // This event carries the top-level document's messages only; both it and
  // the document now shown must be the app's own.
  if (!is_app_address(source.get()) || !shows_app_document(webview)) {
    post_reply(webview, reply_json(id, false, "command refused: not the app's own page"));
    return;
  }
  const auto name =
      call.value("name", json()).is_string() ? call["name"].get<std::string>() : std::string();
  if (name != kCommandName) {
    post_reply(webview, reply_json(id, false, "unknown command: " + name));
    return;
  }
  try {
    std::thread(run_command, window, id).detach();
  } catch (const std::system_error& e) {
    post_reply(webview,
               reply_json(id, false, std::string("ensure_daemon_and_url failed: ") + e.what()));
  }
}

void deliver_answer(ICoreWebView2* webview, LPARAM raw) {
  std::unique_ptr<Answer> answer(reinterpret_cast<Answer*>(raw));
  // After a navigation away the reply would reach another page: dropped.
  if (webview != nullptr && shows_app_document(webview)) post_reply(webview, answer->reply);
}

}  // namespace korvel::webview_bridge
