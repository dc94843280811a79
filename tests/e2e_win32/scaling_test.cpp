// The WebView2 window on real monitors: scaled per monitor, no white before
// the page's first frame, and a move to a monitor of another scaling taken
// as Windows suggests, with the webview following.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include "shell_harness.h"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 30s;
// The boot page's background.
constexpr COLORREF kBootColour = RGB(0x10, 0x16, 0x1b);

class ScalingTest : public ::testing::Test {
 protected:
  ScalingTest() : install_(WebView2Dll::kStandIn) {}

  bool recorded(const std::string& line) { return install_.webview_recorded(line, kLimit); }

  KorvelInstall install_;
};

TEST_F(ScalingTest, PerMonitorAwareTheBootColourFirstAndTheSuggestedRectangleOnAMove) {
  auto korvel = install_.start();
  ASSERT_TRUE(korvel);
  ASSERT_TRUE(recorded("shown " + kBootPage)) << install_.program_output();
  HWND viewer = find_viewer_window();
  ASSERT_NE(viewer, nullptr);
  // Per monitor, not the system's scaling (Wine reports version 2 as its
  // one per-monitor awareness).
  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetWindowDpiAwarenessContext(viewer)),
            DPI_AWARENESS_PER_MONITOR_AWARE);

  // The webview's own background, given with the controller's options before
  // the webview exists (told later, it can still flash white), and in the
  // variable the runtime reads, for runtimes without those options.
  const auto record = install_.webview_record();
  const auto at = [&](const std::string& line) {
    return std::find(record.begin(), record.end(), line) - record.begin();
  };
  EXPECT_LT(at("background ff10161b"), at("controller"));
  EXPECT_EQ(std::count(record.begin(), record.end(), "background ff10161b"), 1);
  EXPECT_LT(at("background-variable FF10161B"), at("controller"));
  // The stand-in draws nothing: what shows is the window's own paint.
  RECT client{};
  GetClientRect(viewer, &client);
  POINT centre{client.right / 2, client.bottom / 2};
  ClientToScreen(viewer, &centre);
  RedrawWindow(viewer, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
  HDC screen = GetDC(nullptr);
  EXPECT_TRUE(eventually([&] { return GetPixel(screen, centre.x, centre.y) == kBootColour; }, 5s))
      << std::hex << GetPixel(screen, centre.x, centre.y);
  ReleaseDC(nullptr, screen);

  // Moved to a monitor at 150 %: Windows suggests the window's rectangle on the new monitor.
  const RECT suggested{40, 30, 40 + 1500, 30 + 1100};
  ASSERT_TRUE(play_webview("dpi-changed\t144\t" + std::to_string(suggested.left) + "\t" +
                           std::to_string(suggested.top) + "\t" + std::to_string(suggested.right) +
                           "\t" + std::to_string(suggested.bottom)));
  RECT now{};
  GetWindowRect(viewer, &now);
  EXPECT_EQ(now.left, suggested.left);
  EXPECT_EQ(now.top, suggested.top);
  EXPECT_EQ(now.right - now.left, suggested.right - suggested.left);
  EXPECT_EQ(now.bottom - now.top, suggested.bottom - suggested.top);
  GetClientRect(viewer, &client);
  EXPECT_TRUE(
      recorded("bounds " + std::to_string(client.right) + " " + std::to_string(client.bottom)));
  EXPECT_TRUE(korvel->running());
}

}  // namespace
}  // namespace korvel::test
