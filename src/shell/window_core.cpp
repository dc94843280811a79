#include "shell/window_core.h"

#include <utility>

namespace korvel::window_core {
namespace {

constexpr std::string_view kScriptWindowLine =
    "the viewer window opened nothing for a script that asked for a new window without a click "
    "or key";
constexpr std::string_view kScriptStepLine =
    "the viewer window opened nothing for a page's step to another site without a click or key";
constexpr std::string_view kSpentGestureLine =
    "the viewer window opened nothing more for a click or key that already opened the browser";
constexpr std::string_view kLoginCodeLine =
    "the viewer window gave the browser nothing for an address that carries the login code";

Decision refuse(Action action, std::string log = {}) {
  Decision decision;
  decision.action = action;
  decision.log = std::move(log);
  return decision;
}

std::string without_fragment(std::string_view uri) {
  return std::string(uri.substr(0, uri.find('#')));
}

}  // namespace

NavigationTarget target_of(std::string_view uri, std::string_view boot_page_uri,
                           const Ports& ports) {
  NavigationTarget target = navigation_target(uri, boot_page_uri, ports.configured);
  if (target != NavigationTarget::kWindow && ports.handed_out != 0 &&
      navigation_target(uri, boot_page_uri, ports.handed_out) == NavigationTarget::kWindow) {
    target = NavigationTarget::kWindow;
  }
  // Whatever answers on the daemon's origin now is not the daemon: neither
  // the window nor the browser goes there.
  if (target == NavigationTarget::kWindow && daemon_port_in(uri) && ports.disowned) {
    return NavigationTarget::kNowhere;
  }
  return target;
}

WindowCore::WindowCore(Places places, recovery::Engine engine)
    : places_(std::move(places)), recovery_(engine) {}

bool WindowCore::is_app_address(std::string_view uri) const {
  const std::string_view origin = places_.app_origin;
  if (uri.substr(0, origin.size()) != origin) return false;
  return uri.size() == origin.size() ||
         std::string_view("/?#").find(uri[origin.size()]) != std::string_view::npos;
}

void WindowCore::new_page() {
  refused_script_window_ = false;
  refused_script_navigation_ = false;
}

Decision WindowCore::load_boot_page(std::uint64_t delay_ms) {
  own_boot_page_pending_ = true;
  Decision decision;
  decision.action = Action::kLoadBootPage;
  decision.delay_ms = delay_ms;
  decision.close_caught_windows = true;
  return decision;
}

Decision WindowCore::hand_over(std::string_view uri, const Gesture& gesture,
                               bool carries_login_code, Action refused) {
  if (!is_web_address(uri)) {
    const std::string address(uri);
    return refuse(refused, "the viewer window did not open an address of the scheme \"" +
                               address.substr(0, address.find(':')) + "\"");
  }
  // A script's own step, its a.click() and form.submit() included, opens
  // nothing: only a person may send the viewer's pages to the browser.
  if (!gesture.flagged) {
    const bool said = std::exchange(refused_script_navigation_, true);
    return refuse(refused, said ? std::string() : std::string(kScriptStepLine));
  }
  if (gesture.input && handed_over_input_ == gesture.input) {
    const bool said = std::exchange(refused_script_navigation_, true);
    return refuse(refused, said ? std::string() : std::string(kSpentGestureLine));
  }
  // Not even without its fragment: a script may have put the code anywhere.
  if (carries_login_code) return refuse(refused, std::string(kLoginCodeLine));
  if (gesture.input) handed_over_input_ = gesture.input;
  Decision decision;
  decision.action = Action::kHandToBrowser;
  decision.address = without_login_code(uri);
  return decision;
}

Decision WindowCore::on_navigation(const Navigation& navigation, bool shows_boot_page,
                                   const Ports& ports) {
  const std::string_view uri = navigation.uri;
  // The boot page hands out a login code as it loads: only Korvel's own load
  // of it goes ahead, or the boot page reloading itself, never a step back
  // to it or another page sending the window to the app's origin.
  if (is_app_address(uri)) {
    const bool boot_page = without_fragment(uri) == places_.boot_page_uri;
    const bool own = own_boot_page_pending_ && navigation.kind != NavigationKind::kBackForward;
    if (own && boot_page) own_boot_page_pending_ = false;
    const bool reloads_itself = navigation.kind == NavigationKind::kReload && shows_boot_page;
    if (boot_page && (own || reloads_itself)) {
      new_page();
      viewer_navigation_.reset();
      return refuse(Action::kLoad);
    }
    return refuse(Action::kRefuse);
  }
  switch (target_of(uri, places_.boot_page_uri, ports)) {
    case NavigationTarget::kWindow:
      new_page();
      viewer_navigation_ = navigation.id;
      return refuse(Action::kLoad);
    case NavigationTarget::kBrowser:
      return hand_over(uri, navigation.gesture, navigation.carries_login_code,
                       Action::kRefuseAndTell);
    case NavigationTarget::kNowhere:
      break;
  }
  // The disowned daemon origin is no page for the browser either.
  if (is_web_address(uri)) return refuse(Action::kRefuseAndTell);
  return hand_over(uri, navigation.gesture, navigation.carries_login_code,
                   Action::kRefuseAndTell);
}

// Never another site under the window's name, and never a request of the
// app's origin that would go out to the network.
Decision WindowCore::on_frame_navigation(std::string_view uri, const Ports& ports) const {
  const bool app = is_app_address(uri);
  if (app) {
    return refuse(places_.serves_app_frames && without_fragment(uri) == places_.boot_page_uri
                      ? Action::kLoad
                      : Action::kRefuse);
  }
  return refuse(target_of(uri, places_.boot_page_uri, ports) == NavigationTarget::kWindow
                    ? Action::kLoad
                    : Action::kRefuse);
}

Decision WindowCore::on_new_window(const Navigation& request, const Ports& ports) {
  // No browser tabs opened by a script on its own; told once per page.
  if (!request.gesture.flagged) {
    const bool said = std::exchange(refused_script_window_, true);
    return refuse(Action::kRefuse, said ? std::string() : std::string(kScriptWindowLine));
  }
  // Terminal pages open a link as an empty window given its address later.
  if (is_blank_page(request.uri)) return refuse(Action::kCatchBlankWindow);
  // Every new window is the browser's, the viewer's own address included;
  // the disowned daemon origin is nobody's.
  if (target_of(request.uri, places_.boot_page_uri, ports) == NavigationTarget::kNowhere &&
      daemon_port_in(request.uri)) {
    return refuse(Action::kRefuse);
  }
  return hand_over(request.uri, request.gesture, request.carries_login_code, Action::kRefuse);
}

Decision WindowCore::on_caught_navigation(const CaughtWindow& window, std::string_view uri,
                                          bool carries_login_code) {
  return hand_over(uri, window.gesture, carries_login_code, Action::kRefuse);
}

// A failed viewer load is a network-level failure of a daemon-origin load
// the window let start; a download, an HTTP status, the page's own stop and
// a load Korvel cancelled are none.
Decision WindowCore::on_load_finished(const LoadFinished& load, std::uint64_t now_ms) {
  if (load.end != LoadEnd::kNetworkFailure || !viewer_navigation_ ||
      (load.id != 0 && load.id != *viewer_navigation_)) {
    return {};
  }
  viewer_navigation_.reset();
  return recover(recovery_.on_failure(recovery::Failure::kViewerLoadFailed, load.code, now_ms,
                                      load.detail));
}

Decision WindowCore::on_process_failure(recovery::Failure failure, int kind,
                                        std::uint64_t now_ms) {
  return recover(recovery_.on_failure(failure, kind, now_ms));
}

Decision WindowCore::recover(const recovery::Decision& decision) {
  Decision out;
  switch (decision.action) {
    case recovery::Action::kNone:
      break;
    case recovery::Action::kReload:
      out = load_boot_page(decision.delay_ms);
      break;
    case recovery::Action::kRestart:
      out.action = Action::kRecreateEngine;
      out.close_caught_windows = true;
      break;
    case recovery::Action::kGiveUp:
      out.action = Action::kGiveUp;
      out.close_caught_windows = true;
      break;
  }
  out.log = decision.log;
  return out;
}

// A program without the proof answers where the viewer was: the boot page
// takes its place (its command finds the port taken). When the daemon proves
// itself again, the boot page brings the viewer back, unless Retry did.
Decision WindowCore::on_port_standing(PortStanding heard, bool shows_boot_page) {
  Decision decision;
  if (heard == PortStanding::kNotOurs) {
    away_from_foreign_port_ = true;
    if (!shows_boot_page) return load_boot_page();
    decision.close_caught_windows = true;
    return decision;
  }
  if (std::exchange(away_from_foreign_port_, false) && shows_boot_page) return load_boot_page();
  return decision;
}

void WindowCore::forget_loads() {
  viewer_navigation_.reset();
  own_boot_page_pending_ = false;
}

}  // namespace korvel::window_core
