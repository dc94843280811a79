// The sweep of a window's queue when the window goes first: every message of
// the table posted to it is taken off the queue, and each one that carries
// heap data is let go of once.
#include "shell/win32/window_messages.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace korvel::window_messages {
namespace {

std::map<UINT, int> g_let_go;

template <UINT kNumber>
void count(LPARAM payload) {
  delete reinterpret_cast<int*>(payload);
  ++g_let_go[kNumber];
}

TEST(WindowMessages, TheSweepLetsGoOfEveryMessageThatCarriesHeapData) {
  constexpr Release kReleases[] = {{kAnswer, count<kAnswer>},
                                   {kHandOver, count<kHandOver>},
                                   {kDownload, count<kDownload>}};
  static_assert(sweep_is_complete(Window::kWebView, kReleases));
  // One missing, or one too many, is refused.
  static_assert(!sweep_is_complete(Window::kWebView, std::span(kReleases).first(2)));
  constexpr Release kTooMany[] = {{kAnswer, count<kAnswer>},
                                  {kHandOver, count<kHandOver>},
                                  {kDownload, count<kDownload>},
                                  {kShown, count<kShown>}};
  static_assert(!sweep_is_complete(Window::kWebView, kTooMany));

  HWND window = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(window, nullptr);
  std::map<UINT, int> expected;
  for (const auto& message : kPosted) {
    if (message.to != Window::kWebView) continue;
    const LPARAM payload = message.carries_heap ? reinterpret_cast<LPARAM>(new int(1)) : 0;
    ASSERT_TRUE(PostMessageW(window, message.number, 0, payload));
    if (message.carries_heap) ++expected[message.number];
  }
  // The window goes before it handled any.
  sweep(window, Window::kWebView, kReleases);
  EXPECT_EQ(g_let_go, expected);
  MSG left;
  EXPECT_FALSE(PeekMessageW(&left, window, 0, 0, PM_REMOVE)) << left.message;
  DestroyWindow(window);
}

}  // namespace
}  // namespace korvel::window_messages
