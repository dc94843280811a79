/*
 * Catches the address a page loads into a blank window it has just opened, with one hidden webview
 * per window. catch_link keeps the request waiting on its deferral while the controller is made
 * asynchronously, and hands the webview over only once its script is off and its handlers are in
 * place. The first step to an address that is not blank marks the catcher as caught and posts
 * kLinkCaught; the controller itself is closed in close(), which also ends those past their
 * lifetime and stops the timer when none is left.
 */
#include "shell/win32/webview_link_catchers.h"

#include <utility>

#include "shell/win32/window_messages.h"

namespace korvel::link_catchers {
namespace {

template <typename Interface, const IID& kIid, typename Function>
com::Ptr<Interface> handler(Function function) {
  return com::make_handler<Interface, kIid>(std::move(function));
}

// Neither the caught window's own script nor one its opener writes into it
// runs there.
bool without_script(ICoreWebView2* webview) {
  com::Ptr<ICoreWebView2Settings> settings;
  // The setting takes effect from the next navigation, so it has to be made before the webview is
  // given to the request.
  return SUCCEEDED(webview->get_Settings(settings.put())) && settings &&
         SUCCEEDED(settings->put_IsScriptEnabled(FALSE));
}

}  // namespace

// The pointer leads into catchers_ and holds only until the vector next grows or shrinks, so it is
// looked up anew for each event and not stored. Null for a webview that is not in the list.
LinkCatchers::Catcher* LinkCatchers::find(ICoreWebView2* webview) {
  for (auto& catcher : catchers_) {
    if (catcher.webview.get() == webview) return &catcher;
  }
  return nullptr;
}

void LinkCatchers::close(bool all) {
  const std::uint64_t now = GetTickCount64();
  std::erase_if(catchers_, [&](Catcher& catcher) {
    const bool go = all || catcher.caught ||
                    now - catcher.ticket.made_at_ms >= window_core::kCaughtWindowLifetimeMs;
    // Closed before the entry is erased, while the controller is still held. erase_if asks about
    // each catcher once, so none is closed twice here.
    if (go) catcher.controller->Close();
    return go;
  });
  // The timer repeats until it is killed, so it goes with the last catcher. window_ is null until
  // the first catch_link.
  if (catchers_.empty() && window_ != nullptr) KillTimer(window_, kTimer);
}

// Only the link leaves a catcher: its own new windows and frames get nothing.
bool LinkCatchers::watch(ICoreWebView2* webview, webview_policy::Policy& policy) {
  // One token serves all three registrations because none is removed singly: the handlers last as
  // long as the webview. The first that fails ends the chain, and catch_link then closes the
  // controller.
  EventRegistrationToken token{};
  webview_policy::Policy* decider = &policy;
  return SUCCEEDED(webview->add_NavigationStarting(
             handler<ICoreWebView2NavigationStartingEventHandler,
                     IID_ICoreWebView2NavigationStartingEventHandler>(
                 [this, decider](ICoreWebView2* sender,
                                 ICoreWebView2NavigationStartingEventArgs* args) {
                   Catcher* catcher = find(sender);
                   // Between the first caught step and the closing, more navigations can arrive;
                   // they are cancelled, so one window yields at most one link. A step that
                   // on_caught_navigation answers with false, such as a blank page, leaves the
                   // catcher waiting.
                   if (catcher == nullptr || catcher->caught) {
                     args->put_Cancel(TRUE);
                   } else if (decider->on_caught_navigation(catcher->ticket, args)) {
                     // Closed away from its own event.
                     catcher->caught = true;
                     PostMessageW(window_, window_messages::kLinkCaught, 0, 0);
                   }
                   return S_OK;
                 })
                 .get(),
             &token)) &&
         SUCCEEDED(webview->add_FrameNavigationStarting(
             handler<ICoreWebView2NavigationStartingEventHandler,
                     IID_ICoreWebView2NavigationStartingEventHandler>(
                 [](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                   args->put_Cancel(TRUE);
                   return S_OK;
                 })
                 .get(),
             &token)) &&
         SUCCEEDED(webview->add_NewWindowRequested(
             handler<ICoreWebView2NewWindowRequestedEventHandler,
                     IID_ICoreWebView2NewWindowRequestedEventHandler>(
                 [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                   args->put_Handled(TRUE);
                   return S_OK;
                 })
                 .get(),
             &token));
}

void LinkCatchers::catch_link(ICoreWebView2NewWindowRequestedEventArgs* args,
                              ICoreWebView2Environment* environment, HWND window,
                              webview_policy::Policy& policy, window_core::Gesture gesture,
                              std::function<bool()> still_wanted) {
  window_ = window;
  com::Ptr<ICoreWebView2Deferral> deferral;
  if (environment == nullptr || FAILED(args->GetDeferral(deferral.put())) || !deferral) return;
  // The handler runs after the event has returned, so it holds its own references to the arguments
  // and the deferral.
  auto request = com::Ptr<ICoreWebView2NewWindowRequestedEventArgs>::share(args);
  webview_policy::Policy* decider = &policy;
  const HRESULT started = environment->CreateCoreWebView2Controller(
      window,
      handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
              IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
          [this, request, deferral, gesture, still_wanted, decider](
              HRESULT result, ICoreWebView2Controller* controller) {
            Catcher catcher;
            catcher.controller = com::Ptr<ICoreWebView2Controller>::share(controller);
            // The lifetime counts from here, not from the click: time spent making the controller
            // does not shorten it.
            catcher.ticket = {gesture, GetTickCount64()};
            // The order matters: put_NewWindow comes last, since from then on the opener's window
            // is this webview, which must already be hidden, without script and watched.
            const bool made = SUCCEEDED(result) && controller != nullptr && still_wanted() &&
                              SUCCEEDED(controller->put_IsVisible(FALSE)) &&
                              SUCCEEDED(controller->get_CoreWebView2(catcher.webview.put())) &&
                              without_script(catcher.webview.get()) &&
                              watch(catcher.webview.get(), *decider) &&
                              SUCCEEDED(request->put_NewWindow(catcher.webview.get()));
            if (made) {
              // Listed before the deferral completes: a navigation whose sender find() does not
              // know is cancelled, and the link would be lost.
              catchers_.push_back(std::move(catcher));
              // The same timer id restarts the one timer for all catchers, so close() goes by each
              // ticket's own age.
              SetTimer(window_, kTimer, static_cast<UINT>(window_core::kCaughtWindowLifetimeMs),
                       nullptr);
            } else if (catcher.controller) {
              catcher.controller->Close();
            }
            // Completed whether or not a webview was made, or the request would stay open.
            deferral->Complete();
            return S_OK;
          })
          .get());
  // When the call itself fails, the handler does not run, so the deferral is completed here.
  if (FAILED(started)) deferral->Complete();
}

}  // namespace korvel::link_catchers
