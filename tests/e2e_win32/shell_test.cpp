// The real korvel.exe under Wine: start and single instance, the stand-in
// window's boot states, the tray's messages and the quit. The tray is driven
// the way Explorer drives it: its callback message and the menu's WM_COMMAND,
// sent to the host window.
#include "shell/win32/shell.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "shell/win32/tray.h"
#include "shell_harness.h"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 30s;
constexpr const wchar_t* kStarting = L"Starting Korvel\u2026";
constexpr const wchar_t* kFailed = L"Couldn't reach the Korvel daemon.";

// The hint names the log where it is: this copy keeps its data beside its
// folder, not in %LOCALAPPDATA%.
std::wstring hint_of(const KorvelInstall& install) {
  return L"The Korvel daemon didn't start. Check " + (install.data_dir() / "daemon.log").native() +
         L".";
}

// What Explorer sends for a pointer event on the icon.
void tray_event(HWND host, UINT event) {
  SendMessageW(host, kTrayCallbackMessage, 0, MAKELPARAM(event, kTrayIconId));
}

SIZE client_size(HWND window) {
  RECT r{};
  GetClientRect(window, &r);
  return {r.right, r.bottom};
}

class ShellTest : public ::testing::Test {
 protected:
  // The program's host window and its viewer window, once both exist. Tray
  // messages may go to the host window from then on.
  void wait_for_windows(HWND* host, HWND* viewer) {
    eventually(
        [&] {
          *host = find_host_window();
          *viewer = find_viewer_window();
          return *host != nullptr && *viewer != nullptr;
        },
        kLimit);
  }
  HWND wait_for_viewer() {
    HWND viewer = nullptr;
    eventually([&] { return (viewer = find_viewer_window()) != nullptr; }, kLimit);
    return viewer;
  }
  bool wait_for_urls(std::size_t n) {
    if (eventually([&] { return install_.opened_urls().size() >= n; }, kLimit)) return true;
    std::cout << kBrowserHandOffMissing << " waited for " << n << " addresses\n";
    return false;
  }
  bool wait_for_healthy_daemon() {
    return eventually([&] { return install_.count_requests("GET /healthz?nonce=") > 0; }, kLimit);
  }

  KorvelInstall install_;
};

TEST_F(ShellTest, PlainStartShowsTheWindowThenOpensTheViewerInTheBrowser) {
  // Arguments that only resemble the option make a plain start.
  auto korvel = install_.start({L"--Autostarted", L"-autostarted", L"--autostarted=1"});
  ASSERT_TRUE(korvel);
  HWND viewer = wait_for_viewer();
  ASSERT_NE(viewer, nullptr) << install_.program_output();
  ASSERT_TRUE(becomes_visible(viewer, kLimit));
  const SIZE size = client_size(viewer);
  EXPECT_EQ(size.cx, logical(1280));
  EXPECT_EQ(size.cy, logical(860));

  ASSERT_TRUE(wait_for_urls(1)) << install_.daemon_log();
  EXPECT_EQ(install_.opened_urls_after_sentinel(), std::vector<std::string>{install_.viewer_url(1)});
  EXPECT_TRUE(eventually([&] { return !IsWindowVisible(viewer); }, kLimit));
  EXPECT_NE(install_.daemon_log().find("started daemon (pid "), std::string::npos);

  // Dragged smaller, the window stops at its minimum.
  SetWindowPos(viewer, nullptr, 0, 0, 200, 150, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  const SIZE smallest = client_size(viewer);
  EXPECT_EQ(smallest.cx, logical(640));
  EXPECT_EQ(smallest.cy, logical(480));
  EXPECT_TRUE(korvel->running());
}

TEST_F(ShellTest, AutostartedStaysHiddenUntilASecondLaunchShowsIt) {
  const auto started = std::chrono::steady_clock::now();
  auto korvel = install_.start({L"--first", L"--autostarted"});
  ASSERT_TRUE(korvel);
  // The watchdog brings the daemon up without the window doing anything.
  ASSERT_TRUE(wait_for_healthy_daemon()) << install_.daemon_log() << install_.program_output();
  HWND viewer = wait_for_viewer();
  ASSERT_NE(viewer, nullptr);
  // Anything that would show the window at start (the first start's set-up,
  // a daemon found healthy) has had as long again as the start took here.
  const auto start_took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(becomes_visible(
      viewer, std::max<std::chrono::milliseconds>(
                  1s, std::chrono::duration_cast<std::chrono::milliseconds>(start_took))));
  EXPECT_EQ(install_.opened_urls_after_sentinel(), std::vector<std::string>{});
  EXPECT_EQ(install_.count_requests("POST /api/login-code"), 0);

  auto second = install_.start({L"--autostarted"});
  ASSERT_TRUE(second);
  EXPECT_TRUE(becomes_visible(viewer, kLimit));
  EXPECT_EQ(second->wait(kLimit), std::optional<DWORD>(0));
  ASSERT_TRUE(wait_for_urls(1));
  EXPECT_EQ(install_.opened_urls().back(), install_.viewer_url(1));
  EXPECT_TRUE(eventually([&] { return !IsWindowVisible(viewer); }, kLimit));
  // One instance: the second launch set nothing up of its own.
  EXPECT_EQ(FindWindowExW(nullptr, find_host_window(), kHostWindowClass, nullptr), nullptr);
  EXPECT_EQ(count(install_.daemon_log(), "started daemon (pid "), 1);
  EXPECT_TRUE(korvel->running());
}

TEST_F(ShellTest, ClosingHidesTheWindowAndOpensNoBrowserBehindTheUsersBack) {
  auto korvel = install_.start({L"--autostarted"});
  ASSERT_TRUE(korvel);
  HWND host = nullptr;
  HWND viewer = nullptr;
  wait_for_windows(&host, &viewer);
  ASSERT_NE(viewer, nullptr) << install_.program_output();
  ASSERT_TRUE(wait_for_healthy_daemon());

  // A slow login code keeps the window waiting while the user closes it.
  install_.set_login_code_delay(2s);
  const std::vector<DWORD> threads_before = korvel->threads();
  tray_event(host, WM_LBUTTONUP);
  EXPECT_TRUE(IsWindowVisible(viewer));
  EXPECT_TRUE(shows_text(viewer, kStarting));
  SendMessageW(viewer, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindowVisible(viewer));
  EXPECT_TRUE(korvel->running());

  // The code arrives with nobody looking: no browser. Shown again, the
  // window asks afresh and only that second code reaches the browser.
  ASSERT_TRUE(eventually([&] { return install_.count_requests("POST /api/login-code") == 1; }));
  install_.set_login_code_delay(0s);
  // The thread that fetched the code hands it to the window's queue and
  // ends. Once every thread started since the click has ended, a click
  // posted to the same queue is handled after the code.
  ASSERT_TRUE(eventually(
      [&] {
        const std::vector<DWORD> now = korvel->threads();
        return std::includes(threads_before.begin(), threads_before.end(), now.begin(), now.end());
      },
      kLimit));
  EXPECT_EQ(install_.opened_urls_after_sentinel(), std::vector<std::string>{});
  PostMessageW(host, kTrayCallbackMessage, 0, MAKELPARAM(WM_LBUTTONUP, kTrayIconId));
  ASSERT_TRUE(wait_for_urls(1));
  EXPECT_EQ(install_.opened_urls_after_sentinel(), std::vector<std::string>{install_.viewer_url(2)});
}

TEST_F(ShellTest, TrayShowsTheViewerOpensTheBrowserAndQuitsOnce) {
  auto korvel = install_.start({L"--autostarted"});
  ASSERT_TRUE(korvel);
  HWND host = nullptr;
  HWND viewer = nullptr;
  wait_for_windows(&host, &viewer);
  ASSERT_NE(viewer, nullptr) << install_.program_output();
  ASSERT_TRUE(wait_for_healthy_daemon());

  // Only a left-button release shows the window, not the double click that
  // comes between two releases.
  for (UINT ignored :
       {WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_MOUSEMOVE, WM_MBUTTONUP, WM_RBUTTONDOWN}) {
    tray_event(host, ignored);
    EXPECT_FALSE(IsWindowVisible(viewer)) << ignored;
  }
  // The shell may show the window after the click message returns; with a
  // quick daemon it can be gone again soon after, so watch for it closely.
  tray_event(host, WM_LBUTTONUP);
  EXPECT_TRUE(becomes_visible(viewer, kLimit));
  ASSERT_TRUE(wait_for_urls(1));
  EXPECT_TRUE(eventually([&] { return !IsWindowVisible(viewer); }, kLimit));

  // "Open viewer in browser" leaves the window alone.
  choose(host, "browser");
  ASSERT_TRUE(wait_for_urls(2));
  EXPECT_FALSE(IsWindowVisible(viewer));

  choose(host, "show");
  EXPECT_TRUE(becomes_visible(viewer, kLimit));
  ASSERT_TRUE(wait_for_urls(3));
  EXPECT_EQ(install_.opened_urls_after_sentinel(),
            (std::vector<std::string>{install_.viewer_url(1), install_.viewer_url(2),
                                      install_.viewer_url(3)}));

  choose(host, "quit");
  choose(host, "quit");
  EXPECT_EQ(korvel->wait(kLimit), std::optional<DWORD>(0)) << install_.daemon_log();
  EXPECT_EQ(install_.count_requests("POST /api/shutdown"), 1);
  EXPECT_FALSE(install_.daemon_running());
  EXPECT_EQ(find_host_window(), nullptr);
}

TEST_F(ShellTest, FailedStartShowsRetryAndRetryReachesTheViewer) {
  // Another program answers on the daemon port without the proof.
  auto foreign = std::make_unique<Listener>(
      [](const std::string&) { return Listener::http(200, "{\"proof\":\"nope\"}"); });
  install_.set_port(foreign->port());
  auto korvel = install_.start();
  ASSERT_TRUE(korvel);
  HWND viewer = wait_for_viewer();
  ASSERT_NE(viewer, nullptr);
  ASSERT_TRUE(eventually([&] { return shows_text(viewer, kFailed); }, kLimit));
  EXPECT_TRUE(shows_text(viewer, hint_of(install_)));
  EXPECT_FALSE(shows_text(viewer, kStarting));
  EXPECT_TRUE(IsWindowVisible(viewer));
  EXPECT_EQ(install_.opened_urls_after_sentinel(), std::vector<std::string>{});

  // Minimised, a left click on the icon restores it; the try ends as before.
  HWND host = find_host_window();
  ShowWindow(viewer, SW_MINIMIZE);
  ASSERT_TRUE(eventually([&] { return IsIconic(viewer) != FALSE; }, kLimit));
  tray_event(host, WM_LBUTTONUP);
  EXPECT_FALSE(IsIconic(viewer));
  EXPECT_TRUE(IsWindowVisible(viewer));
  ASSERT_TRUE(eventually([&] { return shows_text(viewer, kFailed); }, kLimit));
  HWND retry = find_button(viewer, L"Retry");
  ASSERT_NE(retry, nullptr);

  // The port is free now: Retry starts the daemon and leads to the viewer.
  foreign.reset();
  SendMessageW(retry, BM_CLICK, 0, 0);
  EXPECT_EQ(find_button(viewer, L"Retry"), nullptr);
  EXPECT_FALSE(shows_text(viewer, hint_of(install_)));
  ASSERT_TRUE(wait_for_urls(1)) << install_.daemon_log();
  EXPECT_EQ(install_.opened_urls().back(), install_.viewer_url(1));
  EXPECT_TRUE(eventually([&] { return !IsWindowVisible(viewer); }, kLimit));
}

TEST_F(ShellTest, RightClickOpensTheMenuAtThePointerWithoutShowingTheWindow) {
  auto korvel = install_.start({L"--autostarted"});
  ASSERT_TRUE(korvel);
  HWND host = nullptr;
  HWND viewer = nullptr;
  wait_for_windows(&host, &viewer);
  ASSERT_NE(viewer, nullptr) << install_.program_output();

  // Explorer's order for a right click, the pointer at (300, 400). Posted:
  // the menu runs a modal loop until it is dismissed.
  const WPARAM anchor = MAKEWPARAM(300, 400);
  for (UINT event : {WM_RBUTTONDOWN, WM_RBUTTONUP, WM_CONTEXTMENU}) {
    PostMessageW(host, kTrayCallbackMessage, anchor, MAKELPARAM(event, kTrayIconId));
  }
  HWND menu = nullptr;
  ASSERT_TRUE(eventually(
      [&] { return (menu = FindWindowW(L"#32768", nullptr)) != nullptr && IsWindowVisible(menu); },
      kLimit));
  RECT r{};
  GetWindowRect(menu, &r);
  EXPECT_EQ(r.top, 400);
  EXPECT_TRUE(r.left == 300 || r.right == 300) << r.left << ".." << r.right;
  EXPECT_FALSE(IsWindowVisible(viewer));

  PostMessageW(menu, WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_TRUE(eventually([&] { return !IsWindowVisible(menu); }, kLimit));
  // One menu only. A command posted now is handled after every pointer event
  // above; a second menu from one of them would be up by then.
  choose(host, "show");
  EXPECT_TRUE(becomes_visible(viewer, kLimit));
  HWND again = FindWindowW(L"#32768", nullptr);
  EXPECT_TRUE(again == nullptr || !IsWindowVisible(again));
}

}  // namespace
}  // namespace korvel::test
