// The real korvel.exe under Wine with its WebView2 window. Wine has no
// WebView2 runtime, so the engine is played by a recording stand-in of
// WebView2Loader.dll: the test sees what Korvel asks of WebView2 and plays
// the boot page and the engine back at it. With the SDK's real loader, and
// with an engine that fails to start, the native window takes over.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/environment.h"
#include "shell/win32/shell.h"
#include "shell/win32/tray.h"
#include "shell_harness.h"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kLimit = 30s;
const std::string kBootPage = "https://app.korvel.desktop/index.html";

void choose(HWND host, std::string_view id) {
  PostMessageW(host, WM_COMMAND, MAKEWPARAM(tray_menu_command(id), 0), 0);
}

int logical(int pixels) { return MulDiv(pixels, static_cast<int>(GetDpiForSystem()), 96); }

std::string call(int id, const std::string& name) {
  return json{{"id", id}, {"name", name}, {"args", nullptr}}.dump();
}

class WebViewTest : public ::testing::Test {
 protected:
  WebViewTest() : install_(WebView2Dll::kStandIn) {}

  bool recorded(const std::string& line) {
    return eventually(
        [&] {
          for (const auto& l : install_.webview_record()) {
            if (l == line) return true;
          }
          return false;
        },
        kLimit);
  }
  int times_recorded(const std::string& line) {
    int n = 0;
    for (const auto& l : install_.webview_record()) n += l == line ? 1 : 0;
    return n;
  }
  // The answer to call `id`, once Korvel has sent it to the page.
  json reply_to(int id) {
    json found;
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
  // Starts Korvel and waits until the window shows the boot page.
  std::unique_ptr<Program> start(const std::vector<std::wstring>& arguments = {}) {
    auto korvel = install_.start(arguments);
    EXPECT_TRUE(korvel);
    EXPECT_TRUE(recorded("shown " + kBootPage))
        << install_.daemon_log() << install_.program_output();
    return korvel;
  }
  std::string daemon_origin() { return "http://127.0.0.1:" + std::to_string(install_.port()); }

  KorvelInstall install_;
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
        "download-handler", "filter https://app.korvel.desktop/*"}) {
    EXPECT_TRUE(recorded(setting)) << setting;
  }

  // The bridge is in place before the page loads, and only for the app's
  // own top-level document.
  const auto record = install_.webview_record();
  const auto at = [&](const std::string& line) {
    return std::find(record.begin(), record.end(), line) - record.begin();
  };
  EXPECT_LT(at("script"), at("navigate " + kBootPage));
  const std::string script = install_.webview_file(".script");
  for (const char* needle : {"window !== window.top", "'https://app.korvel.desktop'",
                             "chrome.webview", "Object.defineProperty(window, 'korvel'"}) {
    EXPECT_NE(script.find(needle), std::string::npos) << needle;
  }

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
  auto korvel = start();

  ASSERT_TRUE(play_webview("message\t" + kBootPage + "\t" + call(1, "ensure_daemon_and_url")));
  const json answer = reply_to(1);
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump() << install_.daemon_log();
  EXPECT_EQ(answer.value("value", ""), install_.viewer_url(1));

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

  // The page goes on to the viewer; from there the host no longer answers.
  ASSERT_TRUE(play_webview("navigate\t" + install_.viewer_url(1)));
  EXPECT_TRUE(recorded("shown " + install_.viewer_url(1)));
  ASSERT_TRUE(
      play_webview("message\t" + install_.viewer_url(1) + "\t" + call(5, "ensure_daemon_and_url")));
  EXPECT_EQ(reply_to(5).value("value", ""), "command refused: not the app's own page");
  EXPECT_EQ(replies(), before + 1);
  EXPECT_EQ(install_.count_requests("POST /api/login-code"), 1);
  EXPECT_TRUE(install_.opened_urls().empty());
}

TEST_F(WebViewTest, OtherAddressesAndNewWindowsGoToTheBrowserWithoutTheCode) {
  auto korvel = start();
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
  // A last address for the browser: anything handed over wrongly above had
  // its browser started before this one, so it has shown up by the time this
  // one and every expected one have.
  const std::string last = "https://example.net/last";
  ASSERT_TRUE(play_webview("new-window\t" + last));
  expected.push_back(last);
  EXPECT_TRUE(eventually(
      [&] {
        auto opened = install_.opened_urls();
        return opened.size() >= expected.size() &&
               std::find(opened.begin(), opened.end(), last) != opened.end();
      },
      kLimit));
  // Each address has a browser of its own, which may finish before another.
  auto opened = install_.opened_urls();
  std::sort(opened.begin(), opened.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opened, expected);
}

TEST_F(WebViewTest, AutostartedSignsInWhileHiddenAndShowingDoesNotReload) {
  auto korvel = start({L"--autostarted"});
  HWND host = find_host_window();
  HWND viewer = find_viewer_window();
  ASSERT_NE(viewer, nullptr);
  EXPECT_FALSE(IsWindowVisible(viewer));
  EXPECT_TRUE(recorded("visible 0"));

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

  // Closed, it hides and the engine throttles the page; shown again from the
  // tray, nothing is loaded anew.
  SendMessageW(viewer, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindowVisible(viewer));
  EXPECT_EQ(times_recorded("visible 0"), 2);
  choose(host, "show");
  EXPECT_TRUE(becomes_visible(viewer, kLimit));
  EXPECT_TRUE(eventually([&] { return times_recorded("visible 1") == 2; }, kLimit));
  EXPECT_EQ(times_recorded("navigate " + kBootPage), 1);
  EXPECT_EQ(install_.count_requests("POST /api/login-code"), 1);
  EXPECT_TRUE(install_.opened_urls().empty());
  EXPECT_TRUE(korvel->running());
}

TEST_F(WebViewTest, AFailedWebProcessBringsBackTheBootPage) {
  auto korvel = start();
  ASSERT_TRUE(play_webview("navigate\t" + install_.viewer_url(1)));
  ASSERT_TRUE(recorded("shown " + install_.viewer_url(1)));

  // The page's renderer died: the same webview loads the boot page again.
  ASSERT_TRUE(play_webview("process-failed\t1"));
  EXPECT_TRUE(eventually([&] { return times_recorded("shown " + kBootPage) == 2; }, kLimit));
  EXPECT_NE(install_.daemon_log().find("web page process failed (kind 1)"), std::string::npos);

  // The browser process died with the controller: a new one, on the boot page.
  ASSERT_TRUE(play_webview("process-failed\t0"));
  EXPECT_TRUE(recorded("closed"));
  EXPECT_TRUE(eventually([&] { return times_recorded("controller") == 2; }, kLimit));
  EXPECT_TRUE(eventually([&] { return times_recorded("shown " + kBootPage) == 3; }, kLimit));
  EXPECT_TRUE(IsWindowVisible(find_viewer_window()));

  // One that keeps ending leaves the user on the native window.
  for (int n = 3; n <= 5; ++n) {
    ASSERT_TRUE(eventually([&] { return times_recorded("controller") == n - 1; }, kLimit));
    ASSERT_TRUE(play_webview("process-failed\t0"));
  }
  EXPECT_TRUE(eventually([&] { return !install_.opened_urls().empty(); }, kLimit))
      << install_.daemon_log();
  EXPECT_EQ(install_.opened_urls(), std::vector<std::string>{install_.viewer_url(1)});
  EXPECT_NE(install_.daemon_log().find("the WebView2 browser process keeps ending"),
            std::string::npos);
  EXPECT_TRUE(korvel->running());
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
      << install.daemon_log() << install.program_output();
  EXPECT_EQ(install.opened_urls(), std::vector<std::string>{install.viewer_url(1)});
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
                                   "cannot create the WebView2 controller (HRESULT 0x80004005)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel::test
