#include "shell/navigation_policy.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

constexpr char kBootPage[] = "korvel://app/index.html";
constexpr std::uint16_t kPort = 7440;

TEST(NavigationPolicy, OnlyTheBootPageAndTheDaemonOriginStayInTheWindow) {
  using enum NavigationTarget;
  static const struct {
    const char* uri;
    NavigationTarget target;
  } kCases[] = {
      {"korvel://app/index.html", kWindow},
      {"korvel://app/index.html#again", kWindow},
      {"korvel://app/other.html", kNowhere},
      {"korvel://app/index.html?x", kNowhere},
      {"korvel://evil/index.html", kNowhere},
      {"http://127.0.0.1:7440/", kWindow},
      {"http://127.0.0.1:7440", kWindow},
      {"http://127.0.0.1:7440/#code=abc", kWindow},
      {"http://127.0.0.1:7440/sessions/1?tab=2", kWindow},
      {"HTTP://127.0.0.1:7440/", kWindow},
      {"http://127.0.0.1:7441/", kBrowser},
      {"http://127.0.0.1:74400/", kBrowser},
      {"http://127.0.0.1:+7440/", kBrowser},
      {"http://127.0.0.1/", kBrowser},
      {"https://127.0.0.1:7440/", kBrowser},
      {"http://localhost:7440/", kBrowser},
      {"http://127.0.0.1.evil.example:7440/", kBrowser},
      {"http://127.0.0.1:7440@evil.example/", kBrowser},
      {"http://user@127.0.0.1:7440/", kBrowser},
      {"https://example.com/docs#code=x", kBrowser},
      {"file:///etc/passwd", kNowhere},
      {"about:blank", kNowhere},
      {"data:text/html,<p>hi</p>", kNowhere},
      {"javascript:alert(1)", kNowhere},
      {"mailto:someone@example.com", kNowhere},
      {"http:127.0.0.1:7440/", kNowhere},
      {"", kNowhere},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(navigation_target(c.uri, kBootPage, kPort), c.target) << c.uri;
  }
}

TEST(NavigationPolicy, TheDefaultHttpPortMayBeLeftOut) {
  EXPECT_EQ(navigation_target("http://127.0.0.1/", kBootPage, 80), NavigationTarget::kWindow);
  EXPECT_EQ(navigation_target("http://127.0.0.1:80/", kBootPage, 80), NavigationTarget::kWindow);
  EXPECT_EQ(navigation_target("http://127.0.0.1:7440/", kBootPage, 80), NavigationTarget::kBrowser);
}

TEST(NavigationPolicy, TheDaemonPortOfAHandedOutAddress) {
  static const struct {
    const char* uri;
    std::optional<std::uint16_t> port;
  } kCases[] = {
      {"http://127.0.0.1:7440/#code=abc", 7440},
      {"http://127.0.0.1:8123/", 8123},
      {"http://127.0.0.1/", 80},
      {"http://127.0.0.1:65535/", 65535},
      {"http://127.0.0.1:65536/", std::nullopt},
      {"http://127.0.0.1:+7440/", std::nullopt},
      {"http://127.0.0.1:7440x/", std::nullopt},
      {"https://127.0.0.1:7440/", std::nullopt},
      {"http://localhost:7440/", std::nullopt},
      {"http://127.0.0.1:7440@evil.example/", std::nullopt},
      {"The Korvel daemon did not start.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(daemon_port_in(c.uri), c.port) << c.uri;
}

TEST(NavigationPolicy, LoginCodesNeverLeaveWithTheAddress) {
  static const struct {
    const char* uri;
    const char* handed_on;
  } kCases[] = {
      {"https://example.com/a?b=c#code=123", "https://example.com/a?b=c"},
      {"https://example.com/a#x&code=123", "https://example.com/a"},
      {"https://example.com/a#section-2", "https://example.com/a#section-2"},
      {"https://example.com/code=in/path", "https://example.com/code=in/path"},
      {"https://example.com/", "https://example.com/"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(without_login_code(c.uri), c.handed_on) << c.uri;
  }
}

}  // namespace
}  // namespace korvel
