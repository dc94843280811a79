// The viewer window's decisions, as both shells get them: each row an event
// in the window's vocabulary, the window's state, and the action and line
// that must come back. Run in the Linux and the Windows unit suites alike.
#include "shell/window_core.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvel::window_core {
namespace {

using recovery::Engine;
using recovery::Failure;

constexpr std::uint16_t kPort = 7440;
const std::string kViewer = "http://127.0.0.1:7440/";
const std::string kBoot = "korvel://app/index.html";

WindowCore make_core(bool serves_frames = false) {
  return WindowCore({kBoot, "korvel://app", serves_frames}, Engine::kWebKitGtk);
}

constexpr Gesture kPerson{true, 1};
constexpr Gesture kScript{false, 1};

TEST(WindowCore, MainFrameNavigations) {
  enum class Before { kNothing, kOwnBootPage };
  struct Case {
    const char* name;
    std::string uri;
    NavigationKind kind;
    Gesture gesture;
    bool carries_code = false;
    Ports ports = {kPort, 0, false};
    Before before = Before::kNothing;
    bool shows_boot_page = false;
    Action action = Action::kRefuse;
    std::string address = "";
    std::string log = "";
  };
  const std::string script_step =
      "the viewer window opened nothing for a page's step to another site without a click or key";
  const std::vector<Case> cases = {
      {"the viewer's origin", kViewer + "sessions/1", NavigationKind::kScript, kScript, false,
       {kPort, 0, false}, Before::kNothing, false, Action::kLoad},
      {"the port handed out, config.json changed since", "http://127.0.0.1:7441/",
       NavigationKind::kOther, kScript, false, {kPort, 7441, false}, Before::kNothing, false,
       Action::kLoad},
      {"a person's link elsewhere, without the code", "https://example.com/d?x=1#code=c0de",
       NavigationKind::kLink, kPerson, false, {kPort, 0, false}, Before::kNothing, false,
       Action::kHandToBrowser, "https://example.com/d?x=1"},
      {"a look-alike of the daemon's origin is elsewhere", "http://127.0.0.1:7440@example.com/",
       NavigationKind::kLink, kPerson, false, {kPort, 0, false}, Before::kNothing, false,
       Action::kHandToBrowser, "http://127.0.0.1:7440@example.com/"},
      // A script assigning location, or its a.click(), form.submit() or a
      // redirect after them: nothing opens.
      {"a script assigns location", "https://example.com/", NavigationKind::kScript, kScript,
       false, {kPort, 0, false}, Before::kNothing, false, Action::kRefuseAndTell, "",
       script_step},
      {"a script's a.click()", "https://example.com/", NavigationKind::kLink, kScript, false,
       {kPort, 0, false}, Before::kNothing, false, Action::kRefuseAndTell, "", script_step},
      {"a script's form.submit()", "https://example.com/", NavigationKind::kForm, kScript, false,
       {kPort, 0, false}, Before::kNothing, false, Action::kRefuseAndTell, "", script_step},
      {"a redirect nobody clicked", "https://example.com/", NavigationKind::kRedirect, kScript,
       false, {kPort, 0, false}, Before::kNothing, false, Action::kRefuseAndTell, "", script_step},
      {"the code carried into a clicked address's query",
       "http://127.0.0.1:9999/?c=the-code", NavigationKind::kLink, kPerson, true,
       {kPort, 0, false}, Before::kNothing, false, Action::kRefuseAndTell, "",
       "the viewer window gave the browser nothing for an address that carries the login code"},
      // The disowned daemon origin is neither the window's nor the browser's.
      {"the disowned daemon origin, clicked", kViewer, NavigationKind::kLink, kPerson, false,
       {kPort, 0, true}, Before::kNothing, false, Action::kRefuseAndTell},
      {"a file", "file:///etc/passwd", NavigationKind::kLink, kPerson, false, {kPort, 0, false},
       Before::kNothing, false, Action::kRefuseAndTell, "",
       "the viewer window did not open an address of the scheme \"file\""},
      {"Korvel's own boot page", kBoot, NavigationKind::kOther, kScript, false,
       {kPort, 0, false}, Before::kOwnBootPage, false, Action::kLoad},
      {"its failed state", kBoot + "#failed", NavigationKind::kOther, kScript, false,
       {kPort, 0, false}, Before::kOwnBootPage, false, Action::kLoad},
      {"a page sends the window to the boot page", kBoot, NavigationKind::kLink, kPerson, false,
       {kPort, 0, false}, Before::kNothing, false, Action::kRefuse},
      {"a step back to the boot page", kBoot, NavigationKind::kBackForward, kPerson, false,
       {kPort, 0, false}, Before::kOwnBootPage, false, Action::kRefuse},
      {"the boot page reloads itself", kBoot, NavigationKind::kReload, kScript, false,
       {kPort, 0, false}, Before::kNothing, true, Action::kLoad},
      {"the viewer reloads into the boot page", kBoot, NavigationKind::kReload, kScript, false,
       {kPort, 0, false}, Before::kNothing, false, Action::kRefuse},
      {"another address of the app's origin", "korvel://app/other.html", NavigationKind::kOther,
       kScript, false, {kPort, 0, false}, Before::kOwnBootPage, false, Action::kRefuse},
  };
  for (const Case& c : cases) {
    WindowCore core = make_core();
    if (c.before == Before::kOwnBootPage) core.load_boot_page();
    const Decision decision =
        core.on_navigation({c.uri, c.kind, c.gesture, c.carries_code, 1}, c.shows_boot_page,
                           c.ports);
    EXPECT_EQ(decision.action, c.action) << c.name;
    EXPECT_EQ(decision.address, c.address) << c.name;
    EXPECT_EQ(decision.log, c.log) << c.name;
  }
}

// The boot page is Korvel's to load once for each time it asks: a second
// navigation there is another page's.
TEST(WindowCore, KorvelsOwnBootPageLoadIsTakenOnce) {
  WindowCore core = make_core();
  const Decision load = core.load_boot_page(3000);
  EXPECT_EQ(load.action, Action::kLoadBootPage);
  EXPECT_EQ(load.delay_ms, 3000u);
  EXPECT_TRUE(load.close_caught_windows);
  const Navigation boot{kBoot, NavigationKind::kOther, kScript, false, 1};
  EXPECT_EQ(core.on_navigation(boot, false, {kPort}).action, Action::kLoad);
  EXPECT_EQ(core.on_navigation(boot, true, {kPort}).action, Action::kRefuse);
}

// One press of a button or key opens the browser once at most, however many
// clicks its handler makes; where the backend sees no inputs, each flagged
// event counts alone. The line is said once a page.
TEST(WindowCore, OneHandOffForEachGesture) {
  WindowCore core = make_core();
  const Ports ports{kPort};
  const auto link = [](Gesture gesture) {
    return Navigation{"https://example.com/", NavigationKind::kLink, gesture, false, 1};
  };
  EXPECT_EQ(core.on_navigation(link({true, 4}), false, ports).action, Action::kHandToBrowser);
  Decision again = core.on_navigation(link({true, 4}), false, ports);
  EXPECT_EQ(again.action, Action::kRefuseAndTell);
  EXPECT_EQ(again.log,
            "the viewer window opened nothing more for a click or key that already opened the "
            "browser");
  EXPECT_EQ(core.on_navigation(link({true, 4}), false, ports).log, "");
  EXPECT_EQ(core.on_new_window(link({true, 4}), ports).action, Action::kRefuse);
  EXPECT_EQ(core.on_navigation(link({true, 5}), false, ports).action, Action::kHandToBrowser);

  WindowCore unseen = make_core();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(unseen.on_navigation(link({true, std::nullopt}), false, ports).action,
              Action::kHandToBrowser);
  }
}

TEST(WindowCore, NewWindowsAndCaughtWindows) {
  WindowCore core = make_core();
  const Ports ports{kPort};
  const std::string script_window =
      "the viewer window opened nothing for a script that asked for a new window without a "
      "click or key";
  const auto window = [](std::string uri, Gesture gesture, bool code = false) {
    return Navigation{uri, NavigationKind::kOther, gesture, code, 0};
  };
  // A script on its own gets nothing, said once a page.
  Decision by_script = core.on_new_window(window("https://example.com/", kScript), ports);
  EXPECT_EQ(by_script.action, Action::kRefuse);
  EXPECT_EQ(by_script.log, script_window);
  EXPECT_EQ(core.on_new_window(window("about:blank", kScript), ports).log, "");
  EXPECT_EQ(core.on_navigation({kViewer, NavigationKind::kLink, kPerson, false, 2}, false, ports)
                .action,
            Action::kLoad);
  EXPECT_EQ(core.on_new_window(window("", kScript), ports).log, script_window);

  // Every new window is the browser's, the viewer's own address included,
  // but not the disowned daemon origin's, and never with the code.
  EXPECT_EQ(core.on_new_window(window(kViewer + "s/2", {true, 1}), ports).address, kViewer + "s/2");
  EXPECT_EQ(core.on_new_window(window(kViewer, {true, 2}), {kPort, 0, true}).action,
            Action::kRefuse);
  EXPECT_EQ(core.on_new_window(window("https://example.com/?c", {true, 3}, true), ports).action,
            Action::kRefuse);

  // An empty window at a click is caught; its first step is the link, once
  // for the click that made it.
  EXPECT_EQ(core.on_new_window(window("about:blank", {true, 7}), ports).action,
            Action::kCatchBlankWindow);
  const CaughtWindow caught{{true, 7}, 0};
  const Decision link = core.on_caught_navigation(caught, "https://example.com/#code=x", false);
  EXPECT_EQ(link.action, Action::kHandToBrowser);
  EXPECT_EQ(link.address, "https://example.com/");
  EXPECT_EQ(core.on_caught_navigation(caught, "https://example.org/", false).action,
            Action::kRefuse);
  EXPECT_EQ(core.on_caught_navigation({{true, 8}, 0}, "https://example.org/?c", true).action,
            Action::kRefuse);
  EXPECT_EQ(core.on_caught_navigation({{true, 9}, 0}, "javascript:alert(1)", false).action,
            Action::kRefuse);
}

TEST(WindowCore, FramesShowTheDaemonsOriginAndTheProgramsOwnDocumentsOnly) {
  const Ports ports{kPort};
  EXPECT_EQ(make_core().on_frame_navigation(kViewer + "frame", ports).action, Action::kLoad);
  EXPECT_EQ(make_core().on_frame_navigation("https://example.com/", ports).action,
            Action::kRefuse);
  EXPECT_EQ(make_core().on_frame_navigation(kViewer, {kPort, 0, true}).action, Action::kRefuse);
  EXPECT_EQ(make_core().on_frame_navigation(kBoot, ports).action, Action::kRefuse);
  EXPECT_EQ(make_core(true).on_frame_navigation(kBoot, ports).action, Action::kLoad);
}

// A failed viewer load is a network failure of the daemon-origin load the
// window let start: a download, an HTTP error, the page's own stop or a load
// Korvel cancelled is none, and spends no login code.
TEST(WindowCore, OnlyANetworkFailureOfTheViewersLoadIsAFailedLoad) {
  struct Case {
    const char* name;
    LoadFinished load;
    Action action;
  };
  const std::vector<Case> cases = {
      {"network failure", {5, LoadEnd::kNetworkFailure, 12, "Connection reset"},
       Action::kLoadBootPage},
      {"the load last let start", {0, LoadEnd::kNetworkFailure, 12, ""}, Action::kLoadBootPage},
      {"another navigation's failure", {4, LoadEnd::kNetworkFailure, 12, ""}, Action::kNothing},
      {"a download", {5, LoadEnd::kDownload, 9, ""}, Action::kNothing},
      {"a 404", {5, LoadEnd::kHttpError, 0, ""}, Action::kNothing},
      {"window.stop()", {5, LoadEnd::kStoppedByPage, 9, ""}, Action::kNothing},
      {"cancelled", {5, LoadEnd::kCancelled, 14, ""}, Action::kNothing},
      {"success", {5, LoadEnd::kSuccess, 0, ""}, Action::kNothing},
  };
  for (const Case& c : cases) {
    WindowCore core = make_core();
    ASSERT_EQ(core.on_navigation({kViewer, NavigationKind::kOther, kScript, false, 5}, true,
                                 {kPort})
                  .action,
              Action::kLoad);
    const Decision decision = core.on_load_finished(c.load, 1000);
    EXPECT_EQ(decision.action, c.action) << c.name;
    EXPECT_EQ(decision.log.empty(), c.action == Action::kNothing) << c.name << ": " << decision.log;
  }
  // Only the viewer's loads count: not the boot page's after it.
  WindowCore core = make_core();
  core.on_navigation({kViewer, NavigationKind::kOther, kScript, false, 5}, true, {kPort});
  core.load_boot_page();
  core.on_navigation({kBoot, NavigationKind::kOther, kScript, false, 6}, false, {kPort});
  EXPECT_EQ(core.on_load_finished({0, LoadEnd::kNetworkFailure, 1, ""}, 0).action,
            Action::kNothing);
}

// A page that fails to load on purpose, again and again: the boot page
// comes back, after a pause when soon, until the budget gives up.
TEST(WindowCore, FailedLoadsSpendTheSharedBudget) {
  WindowCore core = make_core();
  std::vector<Action> actions;
  std::vector<std::uint64_t> delays;
  for (std::uint64_t i = 0; i < 5; ++i) {
    core.on_navigation({kViewer, NavigationKind::kOther, kScript, false, i + 1}, true, {kPort});
    const Decision decision =
        core.on_load_finished({0, LoadEnd::kNetworkFailure, 0, "Connection reset"}, i * 4000);
    actions.push_back(decision.action);
    delays.push_back(decision.delay_ms);
    if (i == 0) {
      EXPECT_EQ(decision.log,
                "the viewer did not load in the viewer window (Connection reset); loading the "
                "boot page again");
    }
    if (i == 3) {
      EXPECT_EQ(decision.log,
                "the viewer window keeps failing: the viewer did not load in the viewer window "
                "(Connection reset), after 3 recoveries within 60 s");
      EXPECT_TRUE(decision.close_caught_windows);
    }
  }
  EXPECT_EQ(actions, (std::vector<Action>{Action::kLoadBootPage, Action::kLoadBootPage,
                                          Action::kLoadBootPage, Action::kGiveUp,
                                          Action::kGiveUp}));
  EXPECT_EQ(delays, (std::vector<std::uint64_t>{0, 3000, 3000, 0, 0}));
}

TEST(WindowCore, ProcessFailuresOfEitherEngine) {
  WindowCore gtk = make_core();
  const Decision crashed = gtk.on_process_failure(Failure::kRendererExited, 0, 0);
  EXPECT_EQ(crashed.action, Action::kLoadBootPage);
  EXPECT_EQ(crashed.log,
            "the viewer window's web page process ended (crashed); loading the boot page again");
  WindowCore webview2({"https://app.korvel.desktop/index.html", "https://app.korvel.desktop"},
                      Engine::kWebView2);
  const Decision browser = webview2.on_process_failure(Failure::kBrowserExited, 0, 0);
  EXPECT_EQ(browser.action, Action::kRecreateEngine);
  EXPECT_TRUE(browser.close_caught_windows);
  EXPECT_EQ(webview2.on_process_failure(Failure::kGpuExited, 6, 1).action, Action::kNothing);
}

// The port loses its proof: the boot page takes the viewer's place and the
// caught windows go; the proof back, the boot page brings the viewer back,
// unless Retry already did.
TEST(WindowCore, ThePortsStanding) {
  WindowCore core = make_core();
  const Decision lost = core.on_port_standing(PortStanding::kNotOurs, false);
  EXPECT_EQ(lost.action, Action::kLoadBootPage);
  EXPECT_TRUE(lost.close_caught_windows);
  const Decision on_boot_page = core.on_port_standing(PortStanding::kNotOurs, true);
  EXPECT_EQ(on_boot_page.action, Action::kNothing);
  EXPECT_TRUE(on_boot_page.close_caught_windows);
  EXPECT_EQ(core.on_port_standing(PortStanding::kProven, true).action, Action::kLoadBootPage);
  EXPECT_EQ(core.on_port_standing(PortStanding::kProven, true).action, Action::kNothing);
  core.on_port_standing(PortStanding::kNotOurs, true);
  EXPECT_EQ(core.on_port_standing(PortStanding::kProven, false).action, Action::kNothing);
}

}  // namespace
}  // namespace korvel::window_core
