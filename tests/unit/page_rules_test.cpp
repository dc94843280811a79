// The viewer window's answers to what a page asks for, and the proxy rules
// its engine gets: pure code, run in both builds.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/page_requests.h"
#include "shell/proxy_plan.h"

namespace korvel {
namespace {

TEST(PermissionLines, OneLinePerKindPerPageLoad) {
  PermissionLines lines;
  const auto microphone = lines.on_denied(PermissionKind::kMicrophone);
  ASSERT_TRUE(microphone);
  EXPECT_EQ(*microphone,
            "the viewer window denied the page's request for the microphone (no prompt, nothing "
            "kept)");
  EXPECT_FALSE(lines.on_denied(PermissionKind::kMicrophone));
  EXPECT_TRUE(lines.on_denied(PermissionKind::kNotifications));
  EXPECT_TRUE(lines.on_denied(PermissionKind::kOther));
  EXPECT_FALSE(lines.on_denied(PermissionKind::kNotifications));
  // A new page is told again, each kind once.
  lines.on_page_load();
  EXPECT_TRUE(lines.on_denied(PermissionKind::kMicrophone));
  EXPECT_FALSE(lines.on_denied(PermissionKind::kMicrophone));
  // Out of range (an engine's newer kind mapped wrongly) tells nothing twice.
  EXPECT_FALSE(lines.on_denied(static_cast<PermissionKind>(kPermissionKinds + 3)));
}

TEST(PermissionLines, EveryKindHasItsOwnName) {
  std::map<std::string, int> seen;
  for (std::size_t kind = 0; kind < kPermissionKinds; ++kind) {
    ++seen[std::string(permission_name(static_cast<PermissionKind>(kind)))];
  }
  for (const auto& [name, times] : seen) EXPECT_EQ(times, 1) << name;
}

using Variables = std::map<std::string, std::string>;

ProxyPlan plan_of(const Variables& variables) {
  return proxy_plan(
      proxy_settings_from_environment([&](const char* name) -> std::optional<std::string> {
        auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
      }));
}

using Schemes = std::vector<std::pair<std::string, std::string>>;

TEST(ProxyPlan, LoopbackGoesDirectAndTheRestFollowsTheUsersVariables) {
  const std::vector<std::string> loopback = {"localhost", "127.0.0.0/8", "::1"};
  struct {
    const char* name;
    Variables variables;
    ProxyPlan::Mode mode;
    std::string fallback;
    Schemes schemes;
    std::vector<std::string> direct;
  } cases[] = {
      {"nothing set", {}, ProxyPlan::Mode::kSystem, "", {}, {}},
      {"blank values",
       {{"http_proxy", " "}, {"no_proxy", "x"}},
       ProxyPlan::Mode::kSystem,
       "",
       {},
       {}},
      {"every variable, no no_proxy",
       {{"http_proxy", "http://127.0.0.1:9"},
        {"https_proxy", "http://127.0.0.1:9"},
        {"all_proxy", "socks5://127.0.0.1:9"}},
       ProxyPlan::Mode::kCustom,
       "socks5://127.0.0.1:9",
       {{"http", "http://127.0.0.1:9"},
        {"ws", "http://127.0.0.1:9"},
        {"https", "http://127.0.0.1:9"},
        {"wss", "http://127.0.0.1:9"}},
       loopback},
      {"upper case, no scheme, the user's exceptions kept once",
       {{"HTTPS_PROXY", "proxy.example:3128"}, {"NO_PROXY", ".corp.example, localhost,10.0.0.0/8"}},
       ProxyPlan::Mode::kCustom,
       "",
       {{"https", "http://proxy.example:3128"}, {"wss", "http://proxy.example:3128"}},
       {"localhost", "127.0.0.0/8", "::1", ".corp.example", "10.0.0.0/8"}},
      {"lower case wins",
       {{"http_proxy", "http://a:1"}, {"HTTP_PROXY", "http://b:2"}},
       ProxyPlan::Mode::kCustom,
       "",
       {{"http", "http://a:1"}, {"ws", "http://a:1"}},
       loopback},
      {"no_proxy star",
       {{"http_proxy", "http://a:1"}, {"no_proxy", "*"}},
       ProxyPlan::Mode::kDirect,
       "",
       {},
       {}},
  };
  for (const auto& c : cases) {
    const ProxyPlan plan = plan_of(c.variables);
    EXPECT_EQ(plan.mode, c.mode) << c.name;
    EXPECT_EQ(plan.fallback, c.fallback) << c.name;
    EXPECT_EQ(plan.schemes, c.schemes) << c.name;
    EXPECT_EQ(plan.direct_hosts, c.direct) << c.name;
  }
}

TEST(ProxyPlan, TheDesktopsSettings) {
  ProxySettings manual;
  manual.fallback = "socks://proxy.example:1080";
  manual.direct_hosts = {"*.local"};
  const ProxyPlan plan = proxy_plan(manual);
  EXPECT_EQ(plan.mode, ProxyPlan::Mode::kCustom);
  EXPECT_EQ(plan.fallback, "socks://proxy.example:1080");
  EXPECT_EQ(plan.direct_hosts,
            (std::vector<std::string>{"localhost", "127.0.0.0/8", "::1", "*.local"}));
  // A configuration script decides for itself: nothing is rewritten.
  ProxySettings automatic = manual;
  automatic.automatic = true;
  EXPECT_EQ(proxy_plan(automatic).mode, ProxyPlan::Mode::kSystem);
}

}  // namespace
}  // namespace korvel
