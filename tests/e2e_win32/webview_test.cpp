// The real korvel.exe under Wine with its WebView2 window. Wine has no
// WebView2 runtime, so the engine is played by a recording stand-in of
// WebView2Loader.dll: the test sees what Korvel asks of WebView2 and plays
// the boot page and the engine back at it. With the SDK's real loader, and
// with an engine that fails to start, the native window takes over. The
// page script Korvel adds is kept for bridge_script.test.mjs, which runs it.
#include <gtest/gtest.h>
#include <windows.h>
// windows.h first: the SDK's header relies on its types.
#include <WebView2.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/environment.h"
#include "shell/win32/shell.h"
#include "shell_harness.h"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kLimit = 30s;

// A call of the bridge from the document whose page script made `doc`.
std::string call(int id, const std::string& name, const std::string& doc = "d0c") {
  return json{{"id", id}, {"doc", doc}, {"name", name}, {"args", nullptr}}.dump();
}

// Every webview object the stand-in handed out is let go of exactly as often
// as it was taken: no release too many, and nothing left beyond the one
// webview in use (event arguments, requests and menus are let go of at once).
// Counted in the running Korvel, which must still run.
void expect_references_balanced(KorvelInstall& install) {
  if (!play_webview("census")) {
    ADD_FAILURE() << "no Korvel with the WebView2 stand-in runs to count its references\n"
                  << install.daemon_log() << install.program_output();
    return;
  }
  for (const auto& line : install.webview_record()) {
    EXPECT_EQ(line.rfind("over-released ", 0), std::string::npos) << line;
    if (line.rfind("live ", 0) != 0) continue;
    const std::string kind = line.substr(5, line.rfind(' ') - 5);
    const int live = std::stoi(line.substr(line.rfind(' ') + 1));
    const bool one_in_use =
        kind == "controller" || kind == "webview" || kind == "settings" || kind == "environment";
    EXPECT_LE(live, one_in_use ? 1 : 0) << line;
  }
}

class WebViewTest : public ::testing::Test {
 protected:
  WebViewTest() : install_(WebView2Dll::kStandIn) {}
  void TearDown() override {
    if (!quit_) expect_references_balanced(install_);
  }

  // The tray's Quit while the webview is in use, its references counted
  // first: Korvel and its daemon end, Korvel with status 0.
  void quit(Program* korvel) {
    expect_references_balanced(install_);
    quit_ = true;
    choose(find_host_window(), "quit");
    EXPECT_EQ(korvel->wait(kLimit), std::optional<DWORD>(0)) << install_.daemon_log();
    EXPECT_EQ(install_.count_requests("POST /api/shutdown"), 1);
    EXPECT_FALSE(install_.daemon_running());
  }

  // How the stand-in records a new environment: the profile lives with the
  // user's local data, not beside the program.
  static std::string profile_record() {
    const auto local = known_local_app_data();
    return local ? "environment " + utf8((*local / "app.korvel.desktop").native()) : "no profile";
  }

  // Once every command Korvel posted to itself so far has run.
  void settle() {
    static int barrier = 0;
    const std::string name = std::to_string(++barrier);
    ASSERT_TRUE(play_webview("barrier\t" + name));
    ASSERT_TRUE(recorded("barrier " + name));
  }

  bool recorded(const std::string& line) { return install_.webview_recorded(line, kLimit); }
  int times_recorded(const std::string& line) {
    int n = 0;
    for (const auto& l : install_.webview_record()) n += l == line ? 1 : 0;
    return n;
  }
  // The answer to call `id`, once Korvel has sent it to the page.
  json reply_to(int id) {
    json found = json::object();
    eventually(
        [&] {
          for (const auto& line : install_.webview_record()) {
            if (line.rfind("reply ", 0) != 0) continue;
            json reply = json::parse(line.substr(6), nullptr, false);
            if (reply.is_object() && reply.value("id", -1) == id) {
              found = reply;
              return true;
            }
          }
          return false;
        },
        kLimit);
    return found;
  }
  int replies() {
    int n = 0;
    for (const auto& line : install_.webview_record()) n += line.rfind("reply ", 0) == 0 ? 1 : 0;
    return n;
  }
  // Starts Korvel and waits until the window shows the boot page. It runs
  // until the test's end, so the references are counted while it does.
  Program* start(const std::vector<std::wstring>& arguments = {}) {
    programs_.push_back(install_.start(arguments));
    EXPECT_TRUE(programs_.back());
    EXPECT_TRUE(recorded("shown " + kBootPage))
        << install_.daemon_log() << install_.program_output();
    return programs_.back().get();
  }
  std::string daemon_origin() { return "http://127.0.0.1:" + std::to_string(install_.port()); }
  // The Save dialog owned by `owner`, once it shows.
  static HWND save_dialog_of(HWND owner) {
    HWND found = nullptr;
    eventually(
        [&] {
          found = nullptr;
          EnumWindows(
              [](HWND window, LPARAM out) {
                wchar_t name[16] = {};
                GetClassNameW(window, name, 16);
                if (std::wstring_view(name) != L"#32770" || !IsWindowVisible(window)) return TRUE;
                *reinterpret_cast<HWND*>(out) = window;
                return FALSE;
              },
              reinterpret_cast<LPARAM>(&found));
          return found != nullptr && GetWindow(found, GW_OWNER) == owner;
        },
        kLimit);
    return found;
  }

  KorvelInstall install_;
  std::vector<std::unique_ptr<Program>> programs_;
  bool quit_ = false;
};

TEST_F(WebViewTest, BootPageFromTheProgramWithTheBridgeAndTheEngineSetUp) {
  auto korvel = start();
  HWND viewer = find_viewer_window();
  ASSERT_NE(viewer, nullptr);
  EXPECT_TRUE(IsWindowVisible(viewer));
  RECT client{};
  GetClientRect(viewer, &client);
  EXPECT_EQ(client.right, logical(1280));
  EXPECT_EQ(client.bottom, logical(860));
  EXPECT_TRUE(
      recorded("bounds " + std::to_string(client.right) + " " + std::to_string(client.bottom)));

  // The profile lives with the user's local data, not beside the program.
  const auto local = known_local_app_data();
  ASSERT_TRUE(local);
  EXPECT_TRUE(recorded("environment " + utf8((*local / "app.korvel.desktop").native())));
  for (const char* setting :
       {"setting AreDevToolsEnabled 0", "setting AreBrowserAcceleratorKeysEnabled 0",
        "setting AreHostObjectsAllowed 0", "setting AreDefaultContextMenusEnabled 1",
        "download-handler", "filter https://app.korvel.desktop/* documents"}) {
    EXPECT_TRUE(recorded(setting)) << setting;
  }

  // The bridge is in place before the page loads; what it does, the page
  // script's own test shows.
  const auto record = install_.webview_record();
  const auto at = [&](const std::string& line) {
    return std::find(record.begin(), record.end(), line) - record.begin();
  };
  EXPECT_LT(at("script"), at("navigate " + kBootPage));
  const std::string script = install_.webview_file(".script");
  EXPECT_FALSE(script.empty());
  std::ofstream(KORVEL_BRIDGE_SCRIPT_FILE, std::ios::binary | std::ios::trunc) << script;

  // The page is the program's own bytes; nothing else lives at its origin.
  EXPECT_TRUE(recorded("response 200 " + kBootPage));
  EXPECT_EQ(install_.webview_file(".page"), read_text(KORVEL_BOOT_PAGE_FILE));
  for (const char* other : {"https://app.korvel.desktop/", "https://app.korvel.desktop/favicon.ico",
                            "https://app.korvel.desktop/index.html/x"}) {
    ASSERT_TRUE(play_webview(std::string("fetch\t") + other));
    EXPECT_TRUE(recorded(std::string("response 404 ") + other)) << other;
  }
  EXPECT_TRUE(korvel->running());
}

TEST_F(WebViewTest, BridgeAnswersTheAppsOwnPageOnlyAndTheViewerLoadsInTheWindow) {
  start();

  ASSERT_TRUE(play_webview("message\t" + kBootPage + "\t" + call(1, "ensure_daemon_and_url")));
  const json answer = reply_to(1);
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump() << install_.daemon_log();
  EXPECT_EQ(answer.value("value", ""), install_.viewer_url(1));
  EXPECT_EQ(answer.value("doc", ""), "d0c");

  struct {
    std::string source;
    int id;
    std::string name;
    std::string error;
  } refused[] = {
      {kBootPage, 2, "hide_window", "unknown command: hide_window"},
      {"https://example.com/", 3, "ensure_daemon_and_url",
       "command refused: not the app's own page"},
      {"https://app.korvel.desktop.example.com/index.html", 4, "ensure_daemon_and_url",
       "command refused: not the app's own page"},
  };
  for (const auto& c : refused) {
    ASSERT_TRUE(play_webview("message\t" + c.source + "\t" + call(c.id, c.name)));
    const json reply = reply_to(c.id);
    EXPECT_EQ(reply.value("ok", true), false) << c.source;
    EXPECT_EQ(reply.value("value", ""), c.error) << c.source;
  }
  // A message that is no call of the bridge gets no answer.
  const int before = replies();
  ASSERT_TRUE(play_webview("message\t" + kBootPage + "\t\"hello\""));

  // The page goes on to the viewer; from there the host no longer answers,
  // not even a message that says it comes from the app's page (a frame of
  // it), which the engine lets through: the host looks at what the window
  // shows.
  ASSERT_TRUE(play_webview("navigate\t" + install_.viewer_url(1)));
  EXPECT_TRUE(recorded("shown " + install_.viewer_url(1)));
  for (const auto& [id, source] : {std::pair{5, install_.viewer_url(1)}, std::pair{6, kBootPage}}) {
    ASSERT_TRUE(play_webview("message\t" + source + "\t" + call(id, "ensure_daemon_and_url")));
    EXPECT_EQ(reply_to(id).value("value", ""), "command refused: not the app's own page") << source;
  }
  EXPECT_EQ(replies(), before + 2);
  EXPECT_EQ(install_.count_requests("POST /api/login-code"), 1);
  EXPECT_EQ(install_.opened_urls_after_sentinel(), std::vector<std::string>{});
}

TEST_F(WebViewTest, OtherAddressesAndNewWindowsGoToTheBrowserWithoutTheCode) {
  start();
  const std::string viewer = install_.viewer_url(7);
  ASSERT_TRUE(play_webview("navigate\t" + viewer));
  EXPECT_TRUE(recorded("shown " + viewer));

  struct {
    std::string address;
    std::string to_browser;  // what the browser gets, if anything
  } cases[] = {
      {"https://example.com/docs", "https://example.com/docs"},
      {"https://example.com/#code=stolen", "https://example.com/"},
      {"http://127.0.0.1:" + std::to_string(install_.port() + 1) + "/",
       "http://127.0.0.1:" + std::to_string(install_.port() + 1) + "/"},
      {"http://127.0.0.1:" + std::to_string(install_.port()) + "@example.com/",
       "http://127.0.0.1:" + std::to_string(install_.port()) + "@example.com/"},
      {"https://app.korvel.desktop/elsewhere.html", ""},
      {"file:///C:/windows/notepad.exe", ""},
      {"ms-settings:privacy", ""},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    ASSERT_TRUE(play_webview("navigate\t" + c.address));
    EXPECT_TRUE(recorded("cancelled " + c.address)) << c.address;
    if (!c.to_browser.empty()) expected.push_back(c.to_browser);
  }
  // A page of the daemon's own origin stays in the window.
  ASSERT_TRUE(play_webview("navigate\t" + daemon_origin() + "/sessions/1"));
  EXPECT_TRUE(recorded("shown " + daemon_origin() + "/sessions/1"));

  for (const std::string& address :
       {daemon_origin() + "/sessions/2", std::string("https://example.org/")}) {
    ASSERT_TRUE(play_webview("new-window\t" + address));
    EXPECT_TRUE(recorded("new-window " + address + " handled=1"));
    expected.push_back(address);
  }
  // Each address has a browser of its own, which may finish before another.
  auto opened = install_.opened_urls_after_sentinel();
  std::sort(opened.begin(), opened.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opened, expected);
}

// A script that asks for a window without a click or key opens nothing, not
// even a browser tab; the log says so once for each page shown.
TEST_F(WebViewTest, AScriptOnItsOwnOpensNoWindow) {
  auto korvel = start();
  ASSERT_TRUE(play_webview("navigate\t" + install_.viewer_url(1)));
  for (const std::string& address : {std::string("https://example.com/offer"),
                                     std::string("about:blank"), daemon_origin() + "/sessions/2"}) {
    ASSERT_TRUE(play_webview("new-window\t" + address + "\tscript"));
    EXPECT_TRUE(recorded("new-window " + address + " handled=1")) << address;
  }
  const std::string told = "opened nothing for a script that asked for a new window";
  EXPECT_EQ(count(install_.daemon_log(), told), 1);
  ASSERT_TRUE(play_webview("navigate\t" + daemon_origin() + "/sessions/1"));
  ASSERT_TRUE(play_webview("new-window\thttps://example.com/again\tscript"));
  EXPECT_EQ(count(install_.daemon_log(), told), 2);

  // What the user asks for still reaches the browser, after anything handed
  // over wrongly above would have.
  const std::string last = "https://example.net/last";
  ASSERT_TRUE(play_webview("new-window\t" + last));
  EXPECT_TRUE(eventually([&] { return !install_.opened_urls().empty(); }, kLimit))
      << kBrowserHandOffMissing;
  EXPECT_EQ(install_.opened_urls(), std::vector<std::string>{last});
  EXPECT_TRUE(korvel->running());
}

TEST_F(WebViewTest, AutostartedSignsInWhileHiddenAndShowingDoesNotReload) {
  auto korvel = start({L"--autostarted"});
  HWND host = find_host_window();
  HWND viewer = find_viewer_window();
  ASSERT_NE(viewer, nullptr);
  EXPECT_FALSE(IsWindowVisible(viewer));
  EXPECT_TRUE(recorded("visible 0"));
  // Out of sight the engine is asked to keep little memory.
  EXPECT_TRUE(recorded("memory-target low"));

  ASSERT_TRUE(play_webview("message\t" + kBootPage + "\t" + call(1, "ensure_daemon_and_url")));
  EXPECT_EQ(reply_to(1).value("value", ""), install_.viewer_url(1));
  ASSERT_TRUE(play_webview("navigate\t" + install_.viewer_url(1)));
  EXPECT_TRUE(recorded("shown " + install_.viewer_url(1)));
  EXPECT_FALSE(IsWindowVisible(viewer));
  EXPECT_EQ(times_recorded("visible 1"), 0);

  // A second launch shows the signed-in page as it is.
  auto second = install_.start({L"--autostarted"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(kLimit), std::optional<DWORD>(0));
  EXPECT_TRUE(becomes_visible(viewer, kLimit));
  EXPECT_TRUE(recorded("visible 1"));
  EXPECT_TRUE(recorded("memory-target normal"));

  // Closed or minimised, it hides and the engine throttles the page and
  // keeps little memory; shown again from the tray, nothing is loaded anew.
  SendMessageW(viewer, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindowVisible(viewer));
  EXPECT_EQ(times_recorded("visible 0"), 2);
  EXPECT_EQ(times_recorded("memory-target low"), 2);
  choose(host, "show");
  EXPECT_TRUE(becomes_visible(viewer, kLimit));
  EXPECT_TRUE(eventually([&] { return times_recorded("visible 1") == 2; }, kLimit));
  EXPECT_TRUE(eventually([&] { return times_recorded("memory-target normal") == 2; }, kLimit));
  ShowWindow(viewer, SW_MINIMIZE);
  EXPECT_TRUE(eventually([&] { return times_recorded("memory-target low") == 3; }, kLimit));
  ShowWindow(viewer, SW_RESTORE);
  EXPECT_TRUE(eventually([&] { return times_recorded("memory-target normal") == 3; }, kLimit));
  EXPECT_EQ(times_recorded("navigate " + kBootPage), 1);
  EXPECT_EQ(install_.count_requests("POST /api/login-code"), 1);
  EXPECT_EQ(install_.opened_urls_after_sentinel(), std::vector<std::string>{});
  // The page's scripts and its connection keep running while hidden: it is
  // never suspended.
  settle();
  EXPECT_EQ(times_recorded("suspend"), 0);

  quit(korvel);
}

// Process failures, as the runtime reports them: an unresponsive page only
// when the reports keep coming, GPU and helper processes left to the
// runtime, and every reload and restart under one budget that hands over to
// the native window when it is spent.
struct ProcessFailureCase {
  const char* name;
  std::vector<int> kinds;  // COREWEBVIEW2_PROCESS_FAILED_KIND, in order
  int reloads;             // boot pages loaded again in the same webview
  int restarts;            // new environments
  const char* logged;      // in daemon.log; "" for nothing done
};

class ProcessFailureTest : public WebViewTest,
                           public ::testing::WithParamInterface<ProcessFailureCase> {};

TEST_P(ProcessFailureTest, RecoversWithinTheBudget) {
  const ProcessFailureCase& c = GetParam();
  auto korvel = start();
  ASSERT_TRUE(play_webview("navigate\t" + install_.viewer_url(1)));
  ASSERT_TRUE(recorded("shown " + install_.viewer_url(1)));
  const std::string environment = profile_record();
  int environments = 1;
  for (int kind : c.kinds) {
    // Each report reaches the webview of the moment, as the runtime's would.
    ASSERT_TRUE(eventually([&] { return times_recorded("controller") == environments; }, kLimit));
    ASSERT_TRUE(play_webview("process-failed\t" + std::to_string(kind)));
    settle();
    environments = times_recorded(environment);
  }
  const bool hands_over = c.reloads + c.restarts > 3;
  if (hands_over) {
    EXPECT_TRUE(eventually([&] { return !install_.opened_urls().empty(); }, kLimit))
      << kBrowserHandOffMissing
        << install_.daemon_log();
    EXPECT_EQ(install_.opened_urls_after_sentinel(),
              std::vector<std::string>{install_.viewer_url(1)});
    EXPECT_EQ(count(install_.daemon_log(), "the viewer window cannot use WebView2"), 1);
  } else {
    EXPECT_TRUE(eventually(
        [&] { return times_recorded("navigate " + kBootPage) == 1 + c.reloads + c.restarts; },
        kLimit))
        << install_.daemon_log();
    settle();
    EXPECT_EQ(times_recorded("navigate " + kBootPage), 1 + c.reloads + c.restarts);
    EXPECT_EQ(times_recorded(environment), 1 + c.restarts);
    EXPECT_EQ(install_.opened_urls_after_sentinel(), std::vector<std::string>{});
    EXPECT_TRUE(IsWindowVisible(find_viewer_window()));
  }
  // A new environment only once the old browser process let go of the profile.
  int exits = 0;
  int environments_made = 0;
  for (const auto& line : install_.webview_record()) {
    exits += line == "browser-exited" ? 1 : 0;
    if (line == environment) {
      EXPECT_LE(environments_made++, exits) << install_.webview_file("");
    }
  }
  const std::string log = install_.daemon_log();
  if (*c.logged == '\0') {
    EXPECT_EQ(log.find(" again"), std::string::npos) << log;
  } else {
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
  EXPECT_TRUE(korvel->running());
}

INSTANTIATE_TEST_SUITE_P(
    WebView2, ProcessFailureTest,
    ::testing::Values(
        ProcessFailureCase{"UnresponsiveOnce", {2}, 0, 0, ""},
        ProcessFailureCase{"UnresponsiveFourTimes", {2, 2, 2, 2}, 0, 0, ""},
        ProcessFailureCase{"UnresponsiveFiveTimes", {2, 2, 2, 2, 2}, 1, 0,
                           "the viewer window's web page stopped responding (kind 2); loading"},
        ProcessFailureCase{"RendererEnded", {1}, 1, 0,
                           "the viewer window's web page process ended (kind 1); loading"},
        ProcessFailureCase{"GpuKeepsEnding", {6, 6, 6, 6}, 0, 0,
                           "the viewer window's GPU process ended (kind 6, 4 times so far)"},
        ProcessFailureCase{"BrowserEnded", {0}, 0, 1,
                           "browser process ended; starting WebView2 again"},
        ProcessFailureCase{"HelperEnded", {4}, 0, 0,
                           "a helper process of the viewer window ended (kind 4)"},
        // Four recoveries of every kind within the minute: the budget is spent.
        ProcessFailureCase{"BudgetSpent", {0, 1, 2, 2, 2, 2, 2, 1}, 3, 1,
                           "the viewer window keeps failing: the viewer window's web page process "
                           "ended (kind 1), after 3 recoveries within 60 s"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reload while a slow launch ran: the first document's late answer carries
// that document's value, which the page script of the new one drops; the new
// document's own call is answered with its own.
TEST_F(WebViewTest, AnAnswerCarriesTheDocumentThatAsked) {
  install_.set_login_code_delay(2s);
  start();
  ASSERT_TRUE(play_webview("message\t" + kBootPage + "\t" + call(1, "ensure_daemon_and_url", "old")));
  ASSERT_TRUE(play_webview("navigate\t" + kBootPage));
  ASSERT_TRUE(play_webview("message\t" + kBootPage + "\t" + call(1, "ensure_daemon_and_url", "new")));
  EXPECT_TRUE(eventually([&] { return replies() == 2; }, kLimit));
  std::vector<std::string> docs;
  for (const auto& line : install_.webview_record()) {
    if (line.rfind("reply ", 0) != 0) continue;
    const json reply = json::parse(line.substr(6));
    EXPECT_EQ(reply.value("id", 0), 1);
    docs.push_back(reply.value("doc", ""));
  }
  std::sort(docs.begin(), docs.end());
  EXPECT_EQ(docs, (std::vector<std::string>{"new", "old"}));
}

// A controller asked for before a restart began and delivered after it is
// closed at once: the window holds one webview, of the newest environment.
TEST_F(WebViewTest, AControllerOfAnEarlierEnvironmentIsClosed) {
  auto korvel = start();
  const std::string environment = profile_record();
  ASSERT_TRUE(play_webview("hold-controller"));
  ASSERT_TRUE(play_webview("process-failed\t0"));
  ASSERT_TRUE(recorded("controller held")) << install_.daemon_log();
  EXPECT_EQ(times_recorded(environment), 2);
  // That environment's browser process ends before its controller comes.
  ASSERT_TRUE(play_webview("browser-exited"));
  EXPECT_TRUE(eventually([&] { return times_recorded("shown " + kBootPage) == 2; }, kLimit))
      << install_.daemon_log();
  EXPECT_EQ(times_recorded(environment), 3);
  const int closed = times_recorded("closed");
  ASSERT_TRUE(play_webview("release-controller"));
  EXPECT_TRUE(eventually([&] { return times_recorded("controller") == 3; }, kLimit));
  settle();
  EXPECT_EQ(times_recorded("closed"), closed + 1);
  EXPECT_EQ(times_recorded("script"), 2);
  EXPECT_EQ(times_recorded("navigate " + kBootPage), 2);
  EXPECT_EQ(count(install_.daemon_log(), "browser process ended; starting WebView2 again"), 2);
  EXPECT_TRUE(korvel->running());
}

// The boot page's step to the address it was handed stays in the window even
// when config.json names another port by then; a navigation the window does
// refuse tells the boot page, which shows Retry.
TEST_F(WebViewTest, TheHandedOutAddressStaysInTheWindow) {
  start();
  // Refused and handed to nobody, so the browser stays unasked below.
  const std::string elsewhere = "file:///C:/windows/win.ini";
  ASSERT_TRUE(play_webview("navigate\t" + elsewhere));
  EXPECT_TRUE(recorded("cancelled " + elsewhere));
  EXPECT_TRUE(recorded(R"(reply {"event":"navigation-refused"})"));
  ASSERT_TRUE(play_webview("message\t" + kBootPage + "\t" + call(1, "ensure_daemon_and_url")));
  const std::string handed_out = reply_to(1).value("value", "");
  ASSERT_EQ(handed_out, install_.viewer_url(1));

  const std::uint16_t port = install_.port();
  install_.set_port(static_cast<std::uint16_t>(port + 1));
  ASSERT_TRUE(play_webview("navigate\t" + handed_out));
  EXPECT_TRUE(recorded("shown " + handed_out));
  EXPECT_EQ(times_recorded("cancelled " + handed_out), 0);
  EXPECT_EQ(install_.opened_urls_after_sentinel(), std::vector<std::string>{});
}

// The boot page hands out a login code as it loads, so the window shows it
// only when Korvel loads it (or it reloads itself): the viewer's script,
// links and history cannot send the window back there, in any kind of
// navigation. Nothing a page registered (service workers) is kept from an
// earlier run: they are cleared before the boot page first loads.
TEST_F(WebViewTest, OnlyKorvelLoadsTheBootPage) {
  start();
  const auto record = install_.webview_record();
  const auto at = [&](const std::string& line) {
    return std::find(record.begin(), record.end(), line) - record.begin();
  };
  EXPECT_LT(at("clear-browsing-data 32768"), at("navigate " + kBootPage));

  ASSERT_TRUE(play_webview("message\t" + kBootPage + "\t" + call(1, "ensure_daemon_and_url")));
  ASSERT_EQ(reply_to(1).value("value", ""), install_.viewer_url(1));
  ASSERT_TRUE(play_webview("navigate\t" + install_.viewer_url(1)));
  ASSERT_TRUE(recorded("shown " + install_.viewer_url(1)));
  for (const std::string& step :
       {"navigate\t" + kBootPage, "navigate-as\tnew-document\t" + kBootPage + "#again",
        "navigate-as\tback-or-forward\t" + kBootPage, "navigate-as\treload\t" + kBootPage}) {
    ASSERT_TRUE(play_webview(step));
    EXPECT_EQ(install_.webview_record().back().rfind("cancelled " + kBootPage, 0), 0u) << step;
  }
  EXPECT_EQ(times_recorded("shown " + kBootPage), 1);

  // Korvel's own load after the page process died goes ahead, and so does
  // the boot page's reload of itself; a step back from it does not.
  ASSERT_TRUE(play_webview("process-failed\t1"));
  EXPECT_TRUE(eventually([&] { return times_recorded("shown " + kBootPage) == 2; }, kLimit));
  ASSERT_TRUE(play_webview("navigate-as\treload\t" + kBootPage));
  EXPECT_EQ(times_recorded("shown " + kBootPage), 3);
  ASSERT_TRUE(play_webview("navigate-as\tback-or-forward\t" + kBootPage));
  EXPECT_EQ(install_.webview_record().back(), "cancelled " + kBootPage);

  // So does its own load after the viewer failed to load, and a step back
  // from that one does not either.
  ASSERT_TRUE(play_webview("unreachable\t" + install_.viewer_url(1) + "\t" +
                           std::to_string(COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT)));
  EXPECT_TRUE(eventually([&] { return times_recorded("shown " + kBootPage) == 4; }, kLimit))
      << install_.daemon_log();
  ASSERT_TRUE(play_webview("navigate-as\tback-or-forward\t" + kBootPage));
  EXPECT_EQ(install_.webview_record().back(), "cancelled " + kBootPage);
  EXPECT_EQ(times_recorded("shown " + kBootPage), 4);

  EXPECT_EQ(install_.opened_urls_after_sentinel(), std::vector<std::string>{});
  EXPECT_EQ(install_.count_requests("POST /api/login-code"), 1);
}

// Frames show only the daemon's origin and the boot page; the context menu
// keeps its editing items only.
TEST_F(WebViewTest, FramesAndTheContextMenuFollowTheWindowsPolicy) {
  start();
  ASSERT_TRUE(play_webview("navigate\t" + install_.viewer_url(1)));
  struct {
    std::string address;
    std::string outcome;
  } frames[] = {
      {daemon_origin() + "/embed", "frame-shown"},
      {kBootPage, "frame-shown"},
      {"https://example.com/", "frame-cancelled"},
      {"http://127.0.0.1:" + std::to_string(install_.port() + 1) + "/", "frame-cancelled"},
      {"https://app.korvel.desktop/other.html", "frame-cancelled"},
      {"file:///C:/windows/win.ini", "frame-cancelled"},
  };
  for (const auto& f : frames) {
    ASSERT_TRUE(play_webview("frame\t" + f.address));
    EXPECT_TRUE(recorded(f.outcome + " " + f.address)) << f.address;
  }
  // The boot page in a frame is Korvel's own bytes, not the network's; and a
  // refused frame goes nowhere, not to the browser either.
  EXPECT_EQ(times_recorded("response 200 " + kBootPage), 2);
  EXPECT_EQ(install_.opened_urls_after_sentinel(), std::vector<std::string>{});

  // Over a selection, in an editable field whose menu goes on after the
  // editing items, and on a plain spot with nothing to keep: no empty box.
  struct {
    std::string where;
    std::string shown;
  } menus[] = {
      {"", "menu cut copy paste selectAll"},
      {"\teditable", "menu cut copy paste selectAll"},
      {"\tpage", "menu hidden"},
  };
  for (const auto& m : menus) {
    const int before = times_recorded(m.shown);
    ASSERT_TRUE(play_webview("context-menu" + m.where));
    EXPECT_EQ(times_recorded(m.shown), before + 1) << m.where << install_.webview_file("");
  }
}

// An older runtime without the newer interfaces: no context menu rather than
// one with Reload, and frames at the app's origin, which its filter would
// not reach, refused.
TEST(WebViewOldRuntimeTest, TakesTheFallbacks) {
  ScopedEnv runtime(L"KORVEL_WEBVIEW2_RUNTIME", std::wstring(L"old"));
  KorvelInstall install(WebView2Dll::kStandIn);
  auto korvel = install.start();
  ASSERT_TRUE(korvel);
  const auto recorded = [&](const std::string& line) {
    return install.webview_recorded(line, kLimit);
  };
  ASSERT_TRUE(recorded("shown " + kBootPage)) << install.daemon_log();
  EXPECT_TRUE(recorded("setting AreDefaultContextMenusEnabled 0"));
  EXPECT_TRUE(recorded("filter https://app.korvel.desktop/*"));
  // No controller options: the boot colour goes through the runtime's variable.
  EXPECT_TRUE(recorded("background-variable FF10161B"));
  ASSERT_TRUE(play_webview("navigate\t" + install.viewer_url(1)));
  ASSERT_TRUE(play_webview("frame\t" + kBootPage));
  EXPECT_TRUE(recorded("frame-cancelled " + kBootPage));
  ASSERT_TRUE(play_webview("frame\thttp://127.0.0.1:" + std::to_string(install.port()) + "/x"));
  EXPECT_TRUE(recorded("frame-shown http://127.0.0.1:" + std::to_string(install.port()) + "/x"));
  expect_references_balanced(install);
}

// Nothing is saved without the user choosing where: the save dialog decides
// between the file the user picked and no download at all.
TEST_F(WebViewTest, ADownloadGoesWhereTheUserChoosesOrNowhere) {
  start();
  HWND viewer = find_viewer_window();
  const auto save_dialog = [&] { return save_dialog_of(viewer); };

  ASSERT_TRUE(play_webview("download\treport.txt"));
  HWND dialog = save_dialog();
  ASSERT_NE(dialog, nullptr);
  PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  EXPECT_TRUE(recorded("download cancelled"));

  const TempDir folder;
  const fs::path chosen = folder.path() / "chosen.txt";
  ASSERT_TRUE(play_webview("download\treport.txt"));
  dialog = save_dialog();
  ASSERT_NE(dialog, nullptr);
  // The file name box of the dialog (cmb13, or edt1 in the older layout).
  HWND name = GetDlgItem(dialog, 0x47c);
  if (name == nullptr) name = GetDlgItem(dialog, 0x480);
  ASSERT_NE(name, nullptr);
  SetWindowTextW(name, chosen.c_str());
  PostMessageW(dialog, WM_COMMAND, IDOK, 0);
  EXPECT_TRUE(recorded("download saved " + utf8(chosen.native()))) << install_.webview_file("");
}

// One download at a time, and never the runtime's own panel besides the
// dialog; a hand-over to the native window while the dialog is open waits
// for it to close.
TEST_F(WebViewTest, ASecondDownloadAndAHandOverWaitForTheSaveDialog) {
  auto korvel = start();
  HWND viewer = find_viewer_window();
  ASSERT_TRUE(play_webview("navigate\t" + install_.viewer_url(1)));
  ASSERT_TRUE(play_webview("download\treport.txt"));
  HWND dialog = save_dialog_of(viewer);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(times_recorded("download-panel hidden"), 1);

  ASSERT_TRUE(play_webview("download\tsecond.txt"));
  EXPECT_EQ(times_recorded("download cancelled"), 1);
  EXPECT_EQ(times_recorded("download-panel hidden"), 2);
  EXPECT_EQ(count(install_.daemon_log(), "cancelled a download while another waits for the user"),
            1);

  // The page process keeps ending until the budget is spent.
  for (int failure = 0; failure < 4; ++failure) {
    ASSERT_TRUE(play_webview("process-failed\t1"));
    settle();
  }
  EXPECT_TRUE(IsWindow(dialog) && IsWindowVisible(dialog));
  EXPECT_TRUE(IsWindow(viewer));
  EXPECT_EQ(count(install_.daemon_log(), "the viewer window cannot use WebView2"), 0);
  EXPECT_EQ(install_.opened_urls_after_sentinel(), std::vector<std::string>{});

  PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  EXPECT_TRUE(eventually([&] { return times_recorded("download cancelled") == 2; }, kLimit));
  EXPECT_TRUE(eventually([&] { return !install_.opened_urls().empty(); }, kLimit))
      << kBrowserHandOffMissing
      << install_.daemon_log();
  EXPECT_EQ(install_.opened_urls(), std::vector<std::string>{install_.viewer_url(1)});
  EXPECT_EQ(count(install_.daemon_log(), "the viewer window cannot use WebView2"), 1);
  EXPECT_TRUE(korvel->running());
}

// A controller that fails once is made again from a new environment. One
// that keeps failing where the native window cannot be made either leaves
// Korvel running for its tray and its watchdog, the viewer in the browser.
TEST(WebViewCreationTest, AControllerIsTriedOnceMore) {
  ScopedEnv failure(L"KORVEL_WEBVIEW2_FAIL", std::wstring(L"controller-once"));
  KorvelInstall install(WebView2Dll::kStandIn);
  auto korvel = install.start();
  ASSERT_TRUE(korvel);
  EXPECT_TRUE(install.webview_recorded("shown " + kBootPage, kLimit)) << install.daemon_log();
  const auto record = install.webview_record();
  EXPECT_EQ(std::count(record.begin(), record.end(), "shown " + kBootPage), 1);
  const std::string log = install.daemon_log();
  EXPECT_EQ(count(log, "cannot create the WebView2 controller (HRESULT 0x80004005); trying once more"),
            1);
  EXPECT_EQ(count(log, "cannot use WebView2"), 0) << log;
  EXPECT_EQ(install.opened_urls_after_sentinel(), std::vector<std::string>{});
  EXPECT_TRUE(korvel->running());
  expect_references_balanced(install);
}

TEST(WebViewCreationTest, NoWindowAtAllLeavesTheTrayAndTheBrowser) {
  ScopedEnv failure(L"KORVEL_WEBVIEW2_FAIL", std::wstring(L"controller-and-window"));
  KorvelInstall install(WebView2Dll::kStandIn);
  auto korvel = install.start();
  ASSERT_TRUE(korvel);
  EXPECT_TRUE(eventually(
      [&] {
        return install.daemon_log().find("the viewer window cannot be created, so \"Show viewer\" "
                                         "opens the viewer in the browser: cannot create the "
                                         "window \"main\"") != std::string::npos;
      },
      kLimit))
      << install.daemon_log();
  EXPECT_EQ(count(install.daemon_log(), "the viewer window cannot use WebView2"), 1);
  EXPECT_EQ(find_viewer_window(), nullptr);
  EXPECT_TRUE(korvel->running());
  EXPECT_TRUE(install.daemon_running());
  EXPECT_EQ(install.opened_urls_after_sentinel(), std::vector<std::string>{});

  choose(find_host_window(), "show");
  EXPECT_TRUE(eventually([&] { return !install.opened_urls().empty(); }, kLimit))
      << kBrowserHandOffMissing
      << install.daemon_log();
  EXPECT_EQ(install.opened_urls(), std::vector<std::string>{install.viewer_url(1)});
  choose(find_host_window(), "quit");
  EXPECT_EQ(korvel->wait(kLimit), std::optional<DWORD>(0)) << install.daemon_log();
}

// Shown after a long time hidden, or after the machine resumes, the webview is
// told its visibility, bounds and position again.
TEST_F(WebViewTest, ShowAndResumeTellTheWebviewAgain) {
  auto korvel = start({L"--autostarted"});
  HWND host = find_host_window();
  HWND viewer = find_viewer_window();
  ASSERT_NE(viewer, nullptr);

  const int moved = times_recorded("parent-moved");
  const auto bounds_told = [&] {
    const auto record = install_.webview_record();
    return std::count_if(record.begin(), record.end(),
                         [](const std::string& line) { return line.rfind("bounds ", 0) == 0; });
  };
  const auto bounds = bounds_told();
  choose(host, "show");
  EXPECT_TRUE(becomes_visible(viewer, kLimit));
  EXPECT_TRUE(eventually([&] { return times_recorded("parent-moved") > moved; }, kLimit));
  EXPECT_TRUE(recorded("visible 1"));
  settle();
  const int shown_moved = times_recorded("parent-moved");
  SendMessageW(viewer, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
  EXPECT_EQ(times_recorded("parent-moved"), shown_moved + 1);
  EXPECT_GT(bounds_told(), bounds);
  EXPECT_TRUE(korvel->running());
}

// A newer runtime is never taken on a hide, Quit's own included: a hidden
// window keeps its page. The next start takes it, and so does a new webview
// made after a failure.
TEST_F(WebViewTest, ANewRuntimeWaitsForTheNextStart) {
  auto korvel = start({L"--autostarted"});
  HWND host = find_host_window();
  HWND viewer = find_viewer_window();
  ASSERT_NE(viewer, nullptr);
  const std::string environment = profile_record();

  ASSERT_TRUE(play_webview("new-version"));
  choose(host, "show");
  EXPECT_TRUE(becomes_visible(viewer, kLimit));
  SendMessageW(viewer, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindowVisible(viewer));
  ASSERT_TRUE(play_webview("new-version"));
  choose(host, "quit");
  EXPECT_EQ(korvel->wait(kLimit), std::optional<DWORD>(0)) << install_.daemon_log();
  // The program has ended: its record is complete.
  EXPECT_EQ(times_recorded(environment), 1);
  EXPECT_EQ(times_recorded("closed"), 0);
  EXPECT_EQ(times_recorded("navigate " + kBootPage), 1);
  std::string log = install_.daemon_log();
  EXPECT_EQ(count(log, "a newer WebView2 runtime is installed"), 1) << log;
  EXPECT_EQ(count(log, "moves to the newer WebView2 runtime"), 0) << log;

  programs_.push_back(install_.start({L"--autostarted"}));
  ASSERT_TRUE(programs_.back());
  EXPECT_TRUE(eventually([&] { return times_recorded("shown " + kBootPage) == 2; }, kLimit))
      << install_.daemon_log();
  EXPECT_EQ(times_recorded(environment), 2);

  ASSERT_TRUE(play_webview("new-version"));
  ASSERT_TRUE(play_webview("process-failed\t0"));
  EXPECT_TRUE(eventually([&] { return times_recorded("shown " + kBootPage) == 3; }, kLimit));
  EXPECT_EQ(times_recorded(environment), 3);
  log = install_.daemon_log();
  EXPECT_EQ(count(log, "the viewer window moves to the newer WebView2 runtime"), 1) << log;
  EXPECT_TRUE(programs_.back()->running());
}

// Without a working engine the native window takes over: one log line with
// the reason, the viewer in the browser, and an orderly quit.
struct FallbackCase {
  const char* name;
  WebView2Dll loader;
  const wchar_t* failure;  // what the stand-in fails
  const char* reason;
};

class FallbackTest : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(FallbackTest, NativeWindowOpensTheViewerInTheBrowser) {
  const FallbackCase& c = GetParam();
  ScopedEnv failure(L"KORVEL_WEBVIEW2_FAIL", std::wstring(c.failure));
  KorvelInstall install(c.loader);
  auto korvel = install.start();
  ASSERT_TRUE(korvel);
  ASSERT_TRUE(eventually([&] { return !install.opened_urls().empty(); }, kLimit))
      << kBrowserHandOffMissing
      << install.daemon_log() << install.program_output();
  EXPECT_EQ(install.opened_urls_after_sentinel(), std::vector<std::string>{install.viewer_url(1)});
  const std::string log = install.daemon_log();
  EXPECT_EQ(count(log, "the viewer window cannot use WebView2"), 1) << log;
  EXPECT_NE(log.find(c.reason), std::string::npos) << log;
  ASSERT_NE(find_viewer_window(), nullptr);

  choose(find_host_window(), "quit");
  EXPECT_EQ(korvel->wait(kLimit), std::optional<DWORD>(0)) << install.daemon_log();
  EXPECT_FALSE(install.daemon_running());
}

INSTANTIATE_TEST_SUITE_P(
    WebView2, FallbackTest,
    ::testing::Values(FallbackCase{"NoRuntime", WebView2Dll::kReal, L"",
                                   "no WebView2 runtime is installed (HRESULT 0x"},
                      FallbackCase{"NoLoader", WebView2Dll::kNone, L"", "WebView2Loader.dll: "},
                      FallbackCase{"EnvironmentFails", WebView2Dll::kStandIn, L"environment",
                                   "cannot create the WebView2 environment (HRESULT 0x80070005)"},
                      FallbackCase{"ControllerFails", WebView2Dll::kStandIn, L"controller",
                                   "cannot create the WebView2 controller (HRESULT 0x80004005)"},
                      FallbackCase{"NavigationPolicyFails", WebView2Dll::kStandIn,
                                   L"navigation-handler",
                                   "cannot handle the WebView2 page's NavigationStarting (HRESULT "
                                   "0x80004005)"},
                      FallbackCase{"BootPageFails", WebView2Dll::kStandIn, L"navigate",
                                   "cannot load the boot page (HRESULT 0x80004005)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Terminal link add-ons open a link by script: an empty window first, then
// its location. On a click that window is a webview never shown, whose first
// step to an address goes to the browser; a script on its own gets nothing.
TEST_F(WebViewTest, ALinkClickedInTheTerminalGoesToTheBrowserThroughAHiddenWindow) {
  start();
  const std::string viewer = install_.viewer_url(1);
  ASSERT_TRUE(play_webview("navigate\t" + viewer));
  ASSERT_TRUE(recorded("shown " + viewer));

  for (const std::string address : {"about:blank", "https://example.com/by-script"}) {
    ASSERT_TRUE(play_webview("new-window\t" + address + "\tscript"));
    EXPECT_TRUE(recorded("new-window " + address + " handled=1"));
  }
  ASSERT_TRUE(play_webview("new-window\tabout:blank"));
  ASSERT_TRUE(recorded("new-window-completed about:blank window=1 handled=1"));
  EXPECT_EQ(times_recorded("controller"), 2);
  EXPECT_EQ(times_recorded("visible 0"), 1);
  // The page sets the new window's location: the hidden webview's first
  // navigation, cancelled and handed over without the login code.
  const std::string link = "https://example.com/docs?page=1#code=c0de";
  ASSERT_TRUE(play_webview("navigate\t" + link));
  EXPECT_TRUE(recorded("cancelled " + link));
  EXPECT_TRUE(recorded("closed"));

  // The viewer's webview takes the commands again.
  const std::string last = "https://example.net/last";
  ASSERT_TRUE(play_webview("new-window\t" + last));
  EXPECT_TRUE(recorded("new-window " + last + " handled=1"));
  ASSERT_TRUE(eventually(
      [&] {
        const auto opened = install_.opened_urls();
        return std::find(opened.begin(), opened.end(), last) != opened.end();
      },
      kLimit))
      << kBrowserHandOffMissing << " " << ::testing::PrintToString(install_.opened_urls()) << "\n"
      << install_.daemon_log();
  // Each address has a browser of its own, and the link's, started first,
  // may finish after the last one's.
  auto opened = install_.opened_urls_after_sentinel();
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/docs?page=1", last}));
  EXPECT_EQ(times_recorded("browser-exited"), 0);
  EXPECT_EQ(times_recorded("navigate " + kBootPage), 1);
}

// A caught window's first address goes to the browser only when it is a web
// page: a file, or another program's protocol, reaches nothing.
TEST_F(WebViewTest, ACaughtWindowHandsOverWebAddressesOnly) {
  start();
  const std::string viewer = install_.viewer_url(1);
  ASSERT_TRUE(play_webview("navigate\t" + viewer));
  ASSERT_TRUE(recorded("shown " + viewer));
  int closed = times_recorded("closed");
  for (const std::string address : {"file:///C:/Windows/win.ini", "ms-settings:display"}) {
    SCOPED_TRACE(address);
    ASSERT_TRUE(play_webview("new-window\tabout:blank"));
    ASSERT_TRUE(recorded("new-window-completed about:blank window=1 handled=1"));
    ASSERT_TRUE(play_webview("navigate\t" + address));
    EXPECT_TRUE(recorded("cancelled " + address));
    EXPECT_TRUE(eventually([&] { return times_recorded("closed") == closed + 1; }, kLimit));
    closed = times_recorded("closed");
  }
  EXPECT_EQ(install_.opened_urls_after_sentinel(), std::vector<std::string>{});
  for (const char* scheme : {"file", "ms-settings"}) {
    EXPECT_EQ(count(install_.daemon_log(),
                    std::string("the viewer window did not open an address of the scheme \"") +
                        scheme + "\""),
              1)
        << install_.daemon_log();
  }
}

// Only a person opens the browser: a script's own step to another site, or
// to the daemon's origin once a program without the proof holds it, opens
// nothing, and the caught window of a terminal link runs no script.
TEST_F(WebViewTest, AScriptsOwnStepElsewhereOpensNoBrowserTab) {
  start();
  const std::string viewer = install_.viewer_url(1);
  ASSERT_TRUE(play_webview("navigate\t" + viewer));
  ASSERT_TRUE(recorded("shown " + viewer));
  for (const std::string address : {"https://example.com/by-script", "https://example.org/too"}) {
    ASSERT_TRUE(play_webview("navigate-by-script\t" + address));
    EXPECT_TRUE(recorded("cancelled " + address));
  }
  EXPECT_EQ(count(install_.daemon_log(), "opened nothing for a page's step to another site"), 1);
  ASSERT_TRUE(play_webview("new-window\tabout:blank"));
  ASSERT_TRUE(recorded("new-window-completed about:blank window=1 handled=1"));
  EXPECT_EQ(times_recorded("setting IsScriptEnabled 0"), 1);

  // A person's step still reaches the browser, after anything handed over
  // wrongly above would have.
  const std::string last = "https://example.net/last";
  ASSERT_TRUE(play_webview("navigate\t" + last));
  ASSERT_TRUE(eventually([&] { return !install_.opened_urls().empty(); }, kLimit))
      << kBrowserHandOffMissing;
  settle();
  EXPECT_EQ(install_.opened_urls(), std::vector<std::string>{last});
}

// A viewer navigation that becomes a download, an error answer or the page's
// own stop is no failed load: no boot page, no login code spent.
TEST_F(WebViewTest, ADownloadOrAnErrorAnswerIsNoFailedViewerLoad) {
  start();
  HWND viewer_window = find_viewer_window();
  const std::string viewer = install_.viewer_url(1);
  ASSERT_TRUE(play_webview("navigate\t" + viewer));
  ASSERT_TRUE(recorded("shown " + viewer));
  const int codes = install_.count_requests("POST /api/login-code");

  ASSERT_TRUE(play_webview("download-navigation\t" + daemon_origin() + "/file\treport.txt"));
  HWND dialog = save_dialog_of(viewer_window);
  ASSERT_NE(dialog, nullptr);
  PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  EXPECT_TRUE(recorded("download cancelled"));
  const std::string aborted =
      std::to_string(COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED);
  const std::string invalid =
      std::to_string(COREWEBVIEW2_WEB_ERROR_STATUS_ERROR_HTTP_INVALID_SERVER_RESPONSE);
  ASSERT_TRUE(play_webview("unreachable\t" + daemon_origin() + "/missing\t" + invalid + "\t404"));
  ASSERT_TRUE(play_webview("unreachable\t" + daemon_origin() + "/stopped\t" + aborted + "\t200"));
  ASSERT_TRUE(play_webview("unreachable\t" + daemon_origin() + "/stopped\t" + aborted));
  settle();
  EXPECT_EQ(times_recorded("navigate " + kBootPage), 1);
  EXPECT_EQ(install_.count_requests("POST /api/login-code"), codes);
  EXPECT_EQ(install_.daemon_log().find("did not load"), std::string::npos)
      << install_.daemon_log();
}

// The daemon goes away between the boot page's hand-over and the viewer's
// load: the boot page again, under the budget process failures use. Loads
// that were cancelled are no failure.
TEST_F(WebViewTest, AViewerThatFailsToLoadBringsBackTheBootPageWithinTheBudget) {
  start();
  // The failed state's hint names the log beside this copy of Korvel.
  const std::string hint = "The Korvel daemon didn't start. Check " +
                           utf8((install_.data_dir() / "daemon.log").native()) + ".";
  EXPECT_NE(install_.webview_file(".script").find("const hint = " + json(hint).dump() + ";"),
            std::string::npos)
      << install_.webview_file(".script");

  const std::string viewer = install_.viewer_url(1);
  const std::string cannot_connect = std::to_string(COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT);
  // Korvel cancels this one itself (nothing of the app's origin but the boot
  // page), and the next navigation replaces the other.
  const std::string elsewhere = "https://app.korvel.desktop/elsewhere.html";
  ASSERT_TRUE(play_webview("navigate\t" + elsewhere));
  ASSERT_TRUE(recorded("cancelled " + elsewhere));
  ASSERT_TRUE(play_webview("unreachable\t" + viewer + "\t" +
                           std::to_string(COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED)));
  settle();
  EXPECT_EQ(times_recorded("navigate " + kBootPage), 1);

  // Three reloads, one of them for a page process that ended; the fourth
  // failure within the minute hands over to the native window.
  for (const std::string& failure :
       {"unreachable\t" + viewer + "\t" + cannot_connect, std::string("process-failed\t1"),
        "unreachable\t" + viewer + "\t" + cannot_connect}) {
    const int boot_pages = times_recorded("shown " + kBootPage);
    ASSERT_TRUE(play_webview(failure));
    ASSERT_TRUE(eventually([&] { return times_recorded("shown " + kBootPage) == boot_pages + 1; },
                           kLimit))
        << failure << "\n"
        << install_.daemon_log();
  }
  EXPECT_EQ(count(install_.daemon_log(),
                  "the viewer did not load in the viewer window (web error status " +
                      cannot_connect + "); loading the boot page again"),
            2);
  EXPECT_EQ(install_.opened_urls_after_sentinel(), std::vector<std::string>{});
  ASSERT_TRUE(play_webview("unreachable\t" + viewer + "\t" + cannot_connect));
  EXPECT_TRUE(eventually([&] { return install_.opened_urls().size() == 1; }, kLimit))
      << kBrowserHandOffMissing
      << install_.daemon_log();
  EXPECT_EQ(install_.opened_urls(), std::vector<std::string>{install_.viewer_url(1)});
  const std::string log = install_.daemon_log();
  EXPECT_EQ(count(log, "the viewer window cannot use WebView2"), 1) << log;
  EXPECT_NE(log.find("the viewer window keeps failing: the viewer did not load"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace korvel::test

namespace korvel::test {
namespace {

// The record's lines from the `n`th (counting from 1) equal to `line` on.
std::vector<std::string> after_nth(const std::vector<std::string>& record, const std::string& line,
                                   int n) {
  auto at = record.begin();
  for (int seen = 0; at != record.end(); ++at) {
    if (*at == line && ++seen == n) return {at + 1, record.end()};
  }
  return {};
}

// A dialog box owned by `owner` that shows now, if any.
HWND dialog_shown_by(HWND owner) {
  std::pair<HWND, HWND> search{owner, nullptr};
  EnumWindows(
      [](HWND window, LPARAM raw) {
        auto* found = reinterpret_cast<std::pair<HWND, HWND>*>(raw);
        wchar_t name[16] = {};
        GetClassNameW(window, name, 16);
        if (std::wstring_view(name) != L"#32770" || !IsWindowVisible(window) ||
            GetWindow(window, GW_OWNER) != found->first) {
          return TRUE;
        }
        found->second = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.second;
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// WebView2 takes the keyboard only when told: a shown, active window gives
// it to the webview once the controller exists, when shown again, and when
// a new controller takes the old one's place.
TEST_F(WebViewTest, TheShownWindowsWebviewHasTheKeyboard) {
  start();
  const std::string focus = "focus " + std::to_string(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  HWND viewer = find_viewer_window();
  ASSERT_NE(viewer, nullptr);
  EXPECT_TRUE(eventually(
      [&] { return contains(after_nth(install_.webview_record(), "controller", 1), focus); },
      kLimit))
      << install_.webview_file("");

  SendMessageW(viewer, WM_CLOSE, 0, 0);
  ASSERT_FALSE(IsWindowVisible(viewer));
  settle();
  const int before = times_recorded(focus);
  choose(find_host_window(), "show");
  EXPECT_TRUE(becomes_visible(viewer, kLimit));
  EXPECT_TRUE(eventually([&] { return times_recorded(focus) > before; }, kLimit));

  // The browser process ends: a new environment and controller.
  ASSERT_TRUE(
      play_webview("process-failed\t" +
                   std::to_string(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)));
  EXPECT_TRUE(eventually([&] { return times_recorded("controller") == 2; }, kLimit))
      << install_.daemon_log();
  EXPECT_TRUE(eventually(
      [&] { return contains(after_nth(install_.webview_record(), "controller", 2), focus); },
      kLimit));
}

// Every kind of request is denied, none is kept in the profile, and the log
// tells each kind once for each page; nothing typed is kept either.
TEST_F(WebViewTest, PermissionRequestsAreDeniedUnaskedAndNothingIsKept) {
  // An Allow an earlier run let the runtime keep is forgotten at the start.
  ScopedEnv kept(L"KORVEL_WEBVIEW2_KEPT_PERMISSION",
                 std::to_wstring(COREWEBVIEW2_PERMISSION_KIND_CAMERA) + L" " +
                     std::wstring(L"http://127.0.0.1:") + std::to_wstring(install_.port()));
  start();
  EXPECT_TRUE(recorded("permission-state " + std::to_string(COREWEBVIEW2_PERMISSION_KIND_CAMERA) +
                       " " + daemon_origin() + " " +
                       std::to_string(COREWEBVIEW2_PERMISSION_STATE_DEFAULT)));
  EXPECT_TRUE(eventually(
      [&] {
        return count(install_.daemon_log(),
                     "no longer keeps an answer about the camera for " + daemon_origin()) == 1;
      },
      kLimit))
      << install_.daemon_log();
  for (const char* setting :
       {"setting IsGeneralAutofillEnabled 0", "setting IsPasswordAutosaveEnabled 0"}) {
    EXPECT_TRUE(recorded(setting)) << setting;
  }
  ASSERT_TRUE(play_webview("navigate\t" + install_.viewer_url(1)));
  ASSERT_TRUE(recorded("shown " + install_.viewer_url(1)));
  const std::string denied =
      " state=" + std::to_string(COREWEBVIEW2_PERMISSION_STATE_DENY) + " saved=0";
  for (int kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
       kind <= COREWEBVIEW2_PERMISSION_KIND_PERSISTENT_STORAGE; ++kind) {
    for (int again = 0; again < 2; ++again) {
      ASSERT_TRUE(play_webview("permission\t" + std::to_string(kind)));
    }
    EXPECT_EQ(times_recorded("permission " + std::to_string(kind) + denied), 2) << kind;
  }
  const std::string microphone = "denied the page's request for the microphone (no prompt";
  const std::string notifications = "denied the page's request for notifications (no prompt";
  EXPECT_EQ(count(install_.daemon_log(), microphone), 1) << install_.daemon_log();
  EXPECT_EQ(count(install_.daemon_log(), notifications), 1);
  EXPECT_EQ(count(install_.daemon_log(), "the viewer window denied the page's request for "),
            COREWEBVIEW2_PERMISSION_KIND_PERSISTENT_STORAGE + 1);
  // The next page is told again.
  ASSERT_TRUE(play_webview("navigate\t" + daemon_origin() + "/sessions/1"));
  ASSERT_TRUE(
      play_webview("permission\t" + std::to_string(COREWEBVIEW2_PERMISSION_KIND_MICROPHONE)));
  EXPECT_EQ(count(install_.daemon_log(), microphone), 2);
  EXPECT_EQ(count(install_.daemon_log(), notifications), 1);
}

// Korvel's own navigation away from a page that asks before it goes is
// never held up by the question, and spends Korvel's mark: the page cannot
// bring the boot page back after it. A person's navigation gets the
// question, from Korvel, and goes only on OK.
TEST_F(WebViewTest, KorvelsOwnNavigationLeavesWithoutAskingAPersonsAsks) {
  start();
  EXPECT_TRUE(recorded("setting AreDefaultScriptDialogsEnabled 0"));
  ASSERT_TRUE(play_webview("navigate\t" + install_.viewer_url(1)));
  ASSERT_TRUE(recorded("shown " + install_.viewer_url(1)));
  ASSERT_TRUE(play_webview("before-unload"));
  // The page hangs long enough for the boot page to be loaded again.
  for (int report = 0; report < 5; ++report) {
    ASSERT_TRUE(
        play_webview("process-failed\t" +
                     std::to_string(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE)));
  }
  EXPECT_TRUE(eventually([&] { return times_recorded("shown " + kBootPage) == 2; }, kLimit))
      << install_.webview_file("");
  EXPECT_TRUE(recorded("before-unload " + install_.viewer_url(1)));
  EXPECT_EQ(times_recorded("stayed " + kBootPage), 0);
  EXPECT_EQ(dialog_shown_by(find_viewer_window()), nullptr);
  ASSERT_TRUE(play_webview("navigate-as\tnew-document\t" + kBootPage));
  EXPECT_EQ(install_.webview_record().back(), "cancelled " + kBootPage);

  // The person's own step from a page that asks: Cancel stays, OK goes.
  HWND viewer = find_viewer_window();
  ASSERT_TRUE(play_webview("navigate\t" + install_.viewer_url(1)));
  const std::string elsewhere = daemon_origin() + "/sessions/2";
  for (const int answer : {IDCANCEL, IDOK}) {
    ASSERT_TRUE(play_webview("before-unload"));
    ASSERT_TRUE(play_webview("navigate\t" + elsewhere));
    HWND question = save_dialog_of(viewer);
    ASSERT_NE(question, nullptr) << install_.webview_file("");
    PostMessageW(question, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), 0);
    const std::string outcome = (answer == IDOK ? "shown " : "stayed ") + elsewhere;
    EXPECT_TRUE(eventually([&] { return times_recorded(outcome) == 1; }, kLimit)) << outcome;
  }
}

// With the engine's dialogs off (they are the only way to see the
// before-unload question), the page's alert, confirm and prompt are
// Korvel's: each waits for the person and tells the page what they chose.
TEST_F(WebViewTest, APagesDialogsAreShownAndAnswered) {
  start();
  HWND viewer = find_viewer_window();
  ASSERT_TRUE(play_webview("navigate\t" + install_.viewer_url(1)));
  struct {
    const char* command;
    int answer;
    const wchar_t* typed;  // into the prompt's field, if any
    const char* recorded;
  } cases[] = {
      {"dialog\talert\tSession ended", IDOK, nullptr, "dialog alert accepted=0 result="},
      {"dialog\tconfirm\tEnd this session?", IDCANCEL, nullptr,
       "dialog confirm accepted=0 result="},
      {"dialog\tconfirm\tEnd this session?", IDOK, nullptr, "dialog confirm accepted=1 result="},
      {"dialog\tprompt\tName the session\tbuild", IDOK, nullptr,
       "dialog prompt accepted=1 result=build"},
      {"dialog\tprompt\tName the session\tbuild", IDOK, L"tests",
       "dialog prompt accepted=1 result=tests"},
      {"dialog\tprompt\tName the session\tbuild", IDCANCEL, nullptr,
       "dialog prompt accepted=0 result="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    const int before = times_recorded(c.recorded);
    ASSERT_TRUE(play_webview(c.command));
    HWND dialog = save_dialog_of(viewer);
    ASSERT_NE(dialog, nullptr);
    if (c.typed != nullptr) SetDlgItemTextW(dialog, 100, c.typed);
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(c.answer, BN_CLICKED), 0);
    EXPECT_TRUE(eventually([&] { return times_recorded(c.recorded) == before + 1; }, kLimit))
        << install_.webview_file("");
    EXPECT_TRUE(eventually([&] { return dialog_shown_by(viewer) == nullptr; }, kLimit));
  }
}

// No service worker outlives its registration: the start's clear is tried
// again when the runtime reports it interrupted, and one registered during
// the run is removed at once, with a line in daemon.log.
TEST_F(WebViewTest, NoServiceWorkerStaysRegistered) {
  ScopedEnv aborts(L"KORVEL_WEBVIEW2_CLEAR_ABORTS", std::wstring(L"2"));
  start();
  const auto record = install_.webview_record();
  const auto at = [&](const std::string& line) {
    return std::find(record.begin(), record.end(), line) - record.begin();
  };
  EXPECT_EQ(times_recorded("clear-browsing-data aborted"), 2);
  EXPECT_LT(at("service-workers left 0"), at("navigate " + kBootPage));

  ASSERT_TRUE(play_webview("navigate\t" + install_.viewer_url(1)));
  ASSERT_TRUE(play_webview("service-worker\t" + daemon_origin()));
  EXPECT_TRUE(eventually([&] { return times_recorded("service-workers left 0") == 2; }, kLimit));
  const std::string removed =
      "removed a service worker that " + daemon_origin() + " registered in the viewer window";
  EXPECT_TRUE(eventually([&] { return count(install_.daemon_log(), removed) == 1; }, kLimit))
      << install_.daemon_log();
}

// A runtime that reports no registrations: every boot page Korvel loads
// comes after a clear.
TEST_F(WebViewTest, WithoutRegistrationReportsEveryBootPageFollowsAClear) {
  ScopedEnv runtime(L"KORVEL_WEBVIEW2_RUNTIME", std::wstring(L"no-worker-events"));
  start();
  ASSERT_TRUE(play_webview("navigate\t" + install_.viewer_url(1)));
  ASSERT_TRUE(play_webview("service-worker\t" + daemon_origin()));
  ASSERT_TRUE(play_webview("process-failed\t" +
                           std::to_string(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED)));
  EXPECT_TRUE(eventually([&] { return times_recorded("shown " + kBootPage) == 2; }, kLimit));
  const auto second =
      after_nth(install_.webview_record(), "service-worker registered " + daemon_origin(), 1);
  const auto cleared = std::find(second.begin(), second.end(), "service-workers left 0");
  EXPECT_LT(cleared - second.begin(),
            std::find(second.begin(), second.end(), "navigate " + kBootPage) - second.begin());
  EXPECT_NE(cleared, second.end());
}

}  // namespace
}  // namespace korvel::test
