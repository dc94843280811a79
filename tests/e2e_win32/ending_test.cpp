// How the real korvel.exe meets what Windows does to a running program
// besides its tray's Quit: a resume from sleep, a notification area that
// will not take its icon, a change of scaling, and the end of the session.
#include <gtest/gtest.h>
#include <windows.h>
// windows.h first: the other system headers rely on its types.
#include <shellapi.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "shell_harness.h"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 30s;
constexpr const char* kHealthz = "GET /healthz?nonce=";
constexpr const char* kLateTrayLine = "the notification area has not taken Korvel's icon";
constexpr const char* kSessionEndLine = "the session is ending";

HWND wait_for_host() {
  HWND host = nullptr;
  eventually([&] { return (host = find_host_window()) != nullptr; }, kLimit);
  return host;
}

// Until the probes of the start (the launch's polls, the boot command's) are
// over and the watchdog sleeps: no new probe for `quiet`.
bool probes_settle(const KorvelInstall& install, std::chrono::milliseconds quiet) {
  return eventually(
      [&] {
        const int before = install.count_requests(kHealthz);
        if (before == 0) return false;
        std::this_thread::sleep_for(quiet);
        return install.count_requests(kHealthz) == before;
      },
      kLimit);
}

// The notification area as a shell that is not ready plays it: the window
// Shell_NotifyIconW hands icons to, refusing each until told to take them.
// It is the newest window of its class, so it is the one found.
class StandInNotificationArea {
 public:
  StandInNotificationArea() : thread_([this] { run(); }) {
    eventually([&] { return window_.load() != nullptr; }, kLimit);
  }
  ~StandInNotificationArea() {
    if (HWND window = window_.load()) PostMessageW(window, WM_CLOSE, 0, 0);
    thread_.join();
  }
  StandInNotificationArea(const StandInNotificationArea&) = delete;
  StandInNotificationArea& operator=(const StandInNotificationArea&) = delete;

  void accept_icons() { accepting_ = true; }
  int modified() const { return modified_; }
  // The width and height of the last icon image handed over, or 0.
  int icon_size() const { return icon_size_; }
  int refused() const { return refused_; }
  int accepted() const { return accepted_; }

 private:
  static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<StandInNotificationArea*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_COPYDATA && self != nullptr) {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      // Only additions count; the answer to every message is the same.
      const bool addition = data != nullptr && data->dwData == NIM_ADD;
      if (!self->accepting_) {
        if (addition) ++self->refused_;
        return FALSE;
      }
      if (addition) ++self->accepted_;
      if (data != nullptr && data->dwData == NIM_MODIFY) ++self->modified_;
      if (data != nullptr) self->note_icon(*data);
      return TRUE;
    }
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(window, message, wparam, lparam);
  }

  // Wine's shell hands the icon over as its image after a fixed header
  // whose last four numbers are the image's width, height, planes and bits
  // per pixel; the colour bits and the mask (a bit a pixel, rows in whole
  // bytes) follow. Taken only when the
  // sizes add up, so that another layout reads as no icon at all.
  void note_icon(const COPYDATASTRUCT& data) {
    constexpr DWORD kHeader = 960;
    if (data.cbData <= kHeader) return;
    UINT fields[4];
    std::memcpy(fields, static_cast<const char*>(data.lpData) + kHeader - sizeof fields, sizeof fields);
    const UINT width = fields[0], height = fields[1], bpp = fields[3];
    const UINT mask = (width + 7) / 8 * height;
    if (width == height && data.cbData == kHeader + width * height * bpp / 8 + mask) {
      icon_size_ = static_cast<int>(width);
    } else {
      icon_size_ = -1;
    }
  }

  void run() {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = proc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"Shell_TrayWnd";
    RegisterClassExW(&window_class);
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, L"Shell_TrayWnd", nullptr, WS_POPUP, 0, 0, 0, 0,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    window_.store(window);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    UnregisterClassW(L"Shell_TrayWnd", GetModuleHandleW(nullptr));
  }

  std::atomic<HWND> window_{nullptr};
  std::atomic<bool> accepting_{false};
  std::atomic<int> refused_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> modified_{0};
  std::atomic<int> icon_size_{0};
  std::thread thread_;
};

TEST(EndingTest, AResumeFromSleepProbesAtOnce) {
  // The shipped program: its watchdog sleeps the full 15 s between probes.
  KorvelInstall install;
  auto korvel = install.start({L"--autostarted"});
  ASSERT_TRUE(korvel);
  HWND host = wait_for_host();
  ASSERT_NE(host, nullptr) << install.program_output();
  ASSERT_TRUE(probes_settle(install, 1500ms)) << install.daemon_log();

  // Going to sleep changes nothing; waking up brings the next probe now.
  const int before = install.count_requests(kHealthz);
  SendMessageW(host, WM_POWERBROADCAST, PBT_APMSUSPEND, 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(install.count_requests(kHealthz), before);
  SendMessageW(host, WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC, 0);
  EXPECT_TRUE(eventually([&] { return install.count_requests(kHealthz) > before; }, 1s));
}

TEST(EndingTest, ANotificationAreaThatTakesNoIconEndsNothing) {
  StandInNotificationArea tray;
  ScopedEnv wait(L"KORVEL_TEST_TRAY_WAIT_MS", L"1000");
  ScopedEnv period(L"KORVEL_TEST_PROBE_PERIOD_MS", L"300");
  KorvelInstall install(WebView2Dll::kNone, ProgramBuild::kTesting);
  auto korvel = install.start({L"--autostarted"});
  ASSERT_TRUE(korvel);
  HWND host = wait_for_host();
  ASSERT_NE(host, nullptr) << install.program_output();
  ASSERT_TRUE(eventually([&] { return install.daemon_log().find(kLateTrayLine) != std::string::npos; },
                         kLimit))
      << install.daemon_log();
  ASSERT_TRUE(korvel->running()) << install.daemon_log();

  // Still supervising: a daemon killed from outside is started again.
  const int started = count(install.daemon_log(), "started daemon (pid ");
  install.kill_daemon();
  EXPECT_TRUE(eventually(
      [&] { return count(install.daemon_log(), "started daemon (pid ") > started; }, kLimit))
      << install.daemon_log();
  // A second launch still reaches it and shows the window.
  auto second = install.start();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->wait(kLimit), std::optional<DWORD>(0));
  HWND viewer = nullptr;
  EXPECT_TRUE(eventually(
      [&] { return (viewer = find_viewer_window()) != nullptr && IsWindowVisible(viewer); }, kLimit));
  // The calm retries go on asking, without another line.
  const int refused = tray.refused();
  EXPECT_TRUE(eventually([&] { return tray.refused() > refused; }, kLimit));
  EXPECT_EQ(count(install.daemon_log(), kLateTrayLine), 1) << install.daemon_log();

  // The notification area comes at last and says so: the icon goes in.
  tray.accept_icons();
  SendMessageW(host, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(eventually([&] { return tray.accepted() == 1; }, kLimit));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(tray.accepted(), 1) << "the icon was offered again once in place";
  EXPECT_TRUE(korvel->running());
}

// The icon comes in the notification area's small-icon size for the
// scaling, and in the new size when the scaling changes.
TEST(EndingTest, TheTrayIconFollowsTheScaling) {
  StandInNotificationArea tray;
  tray.accept_icons();
  KorvelInstall install;
  auto korvel = install.start({L"--autostarted"});
  ASSERT_TRUE(korvel);
  HWND host = wait_for_host();
  ASSERT_NE(host, nullptr) << install.program_output();
  ASSERT_TRUE(eventually([&] { return tray.accepted() == 1; }, kLimit));
  EXPECT_EQ(tray.icon_size(), GetSystemMetricsForDpi(SM_CXSMICON, GetDpiForWindow(host)));

  for (UINT dpi : {144u, 192u, 96u}) {
    const int modified = tray.modified();
    SendMessageW(host, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0);
    EXPECT_TRUE(eventually([&] { return tray.modified() > modified; }, kLimit)) << dpi;
    EXPECT_EQ(tray.icon_size(), GetSystemMetricsForDpi(SM_CXSMICON, dpi)) << dpi;
  }
  EXPECT_EQ(tray.accepted(), 1);
}

// Windows asking Korvel alone to close (the restart manager, for an update)
// is no end of the session: the daemon keeps its sessions.
TEST(EndingTest, AskedAloneToCloseItLeavesTheDaemonRunning) {
  KorvelInstall install;
  auto korvel = install.start({L"--autostarted"});
  ASSERT_TRUE(korvel);
  HWND host = wait_for_host();
  ASSERT_NE(host, nullptr) << install.program_output();
  ASSERT_TRUE(probes_settle(install, 500ms)) << install.daemon_log();

  EXPECT_EQ(SendMessageW(host, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP), TRUE);
  SendMessageW(host, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP);
  EXPECT_EQ(korvel->wait(10s), std::optional<DWORD>(0)) << install.daemon_log();
  EXPECT_EQ(count(install.daemon_log(), "Windows asked Korvel to close"), 1) << install.daemon_log();
  EXPECT_EQ(install.count_requests("POST /api/shutdown"), 0);
  EXPECT_TRUE(install.daemon_running());
}

// Last of the suite: Wine tells every window of the prefix that the session ends.
TEST(EndingTest, TheEndOfTheSessionAsksTheDaemonOnceAndKillsNothing) {
  KorvelInstall install;
  auto korvel = install.start({L"--autostarted"});
  ASSERT_TRUE(korvel);
  ASSERT_NE(wait_for_host(), nullptr) << install.program_output();
  ASSERT_TRUE(probes_settle(install, 500ms)) << install.daemon_log();

  wchar_t system_dir[MAX_PATH];
  GetSystemDirectoryW(system_dir, MAX_PATH);
  HANDLE wineboot = start_process(fs::path(system_dir) / "wineboot.exe",
                                  {L"--end-session", L"--shutdown"},
                                  install.data_dir().parent_path() / "wineboot.txt");
  ASSERT_NE(wineboot, nullptr);
  EXPECT_TRUE(exit_status_within(wineboot, kLimit).has_value());
  CloseHandle(wineboot);

  EXPECT_TRUE(korvel->wait(10s).has_value()) << install.daemon_log();
  const std::string log = install.daemon_log();
  EXPECT_EQ(count(log, kSessionEndLine), 1) << log;
  EXPECT_EQ(install.count_requests("POST /api/shutdown"), 1);
  EXPECT_EQ(count(log, "killing daemon"), 0) << log;
  // The stand-in daemon ends only on a request with the bearer token.
  EXPECT_TRUE(eventually([&] { return install.count_requests("POST /api/shutdown") == 1; }, 1s));
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(install.daemon_running());
}

}  // namespace
}  // namespace korvel::test
