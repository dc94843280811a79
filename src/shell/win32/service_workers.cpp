/*
 * Keeps service workers out of the webview's profile. clear wipes the registrations already there,
 * and remove_new_registrations subscribes to later ones and answers each with another clear. Both
 * need newer WebView2 interfaces, queried at run time, and report false where these are missing.
 * The clearing is asynchronous, so its outcome comes through a callback.
 */
#include "shell/win32/service_workers.h"

#include <memory>
#include <string>
#include <utility>

#include "platform/wide_text_win32.h"
#include "shell/win32/com.h"
#include "shell/win32/webview_loader.h"
#include "supervisor/log.h"

namespace korvel::service_workers {
namespace {

// Null when the runtime lacks ICoreWebView2_13 or get_Profile fails.
com::Ptr<ICoreWebView2Profile> profile_of(ICoreWebView2* webview) {
  com::Ptr<ICoreWebView2Profile> profile;
  auto with_profile =
      com::Ptr<ICoreWebView2>::share(webview).query<ICoreWebView2_13>(IID_ICoreWebView2_13);
  if (with_profile) with_profile->get_Profile(profile.put());
  return profile;
}

// One clear of the profile's registrations, tried again while the runtime
// reports it interrupted.
void clear_from(com::Ptr<ICoreWebView2Profile2> profile, int attempt,
                std::shared_ptr<std::function<void(bool)>> done) {
  // The handler runs after this function has returned, so it captures by value; the shared pointer
  // lets every attempt pass on the same callback.
  const auto finished = com::make_handler<ICoreWebView2ClearBrowsingDataCompletedHandler,
                                          IID_ICoreWebView2ClearBrowsingDataCompletedHandler>(
      [profile, attempt, done](HRESULT result) {
        // Only an interrupted clear is repeated. Attempts count from 1, so with a limit of 3 the
        // third E_ABORT falls through, is logged and reports false. `done` is not called before a
        // retry, which takes over the duty to call it.
        if (result == E_ABORT && attempt < kClearAttempts) {
          clear_from(profile, attempt + 1, done);
          return S_OK;
        }
        if (FAILED(result)) {
          append_log_line(with_hresult("cannot clear the viewer window's service workers", result));
        }
        (*done)(SUCCEEDED(result));
        return S_OK;
      });
  const HRESULT started =
      profile->ClearBrowsingData(COREWEBVIEW2_BROWSING_DATA_KINDS_SERVICE_WORKERS, finished.get());
  if (FAILED(started)) {
    append_log_line(with_hresult("cannot clear the viewer window's service workers", started));
    (*done)(false);
  }
}

// A registration the runtime reported: the origin it came from, for the log.
std::string origin_of(ICoreWebView2ServiceWorkerRegisteredEventArgs* args) {
  com::Ptr<ICoreWebView2ServiceWorkerRegistration> registration;
  com::TaskString origin;
  if (FAILED(args->get_ServiceWorkerRegistration(registration.put())) || !registration ||
      FAILED(registration->get_Origin(origin.put())) || origin.empty()) {
    // Chosen to fit the log sentence: "removed a service worker that a page registered in the
    // viewer window".
    return "a page";
  }
  return platform::narrow(origin.get());
}

}  // namespace

// `done` can run before this returns, with false, when the interface is missing or the clear
// cannot start; otherwise it runs later, after the last attempt.
void clear(ICoreWebView2* webview, std::function<void(bool cleared)> done) {
  com::Ptr<ICoreWebView2Profile> profile = profile_of(webview);
  auto clearing = profile.query<ICoreWebView2Profile2>(IID_ICoreWebView2Profile2);
  if (!clearing) {
    done(false);
    return;
  }
  clear_from(clearing, 1, std::make_shared<std::function<void(bool)>>(std::move(done)));
}

// True means only that the subscription was made. Registrations from before it raise no event here
// and need clear().
bool remove_new_registrations(ICoreWebView2* webview,
                              std::function<ICoreWebView2*()> current_webview) {
  com::Ptr<ICoreWebView2Profile> profile = profile_of(webview);
  auto workers = profile.query<ICoreWebView2Profile9>(IID_ICoreWebView2Profile9);
  com::Ptr<ICoreWebView2ServiceWorkerManager> manager;
  if (!workers || FAILED(workers->get_ServiceWorkerManager(manager.put())) || !manager) {
    return false;
  }
  EventRegistrationToken token{};
  const HRESULT added = manager->add_ServiceWorkerRegistered(
      com::make_handler<ICoreWebView2ServiceWorkerRegisteredEventHandler,
                        IID_ICoreWebView2ServiceWorkerRegisteredEventHandler>(
          [current_webview](ICoreWebView2ServiceWorkerManager*,
                            ICoreWebView2ServiceWorkerRegisteredEventArgs* args) {
            // Asked for at each event rather than captured once, since the webview may have been
            // replaced or be gone by then.
            ICoreWebView2* now = current_webview();
            if (now == nullptr) return S_OK;
            // Read into a string now, because the clear finishes after this handler has returned.
            // That clear covers the whole profile, not just the new registration.
            const std::string origin = origin_of(args);
            clear(now, [origin](bool cleared) {
              if (cleared) {
                append_log_line("removed a service worker that " + origin +
                                " registered in the viewer window");
              }
            });
            return S_OK;
          })
          .get(),
      &token);
  return SUCCEEDED(added);
}

}  // namespace korvel::service_workers
