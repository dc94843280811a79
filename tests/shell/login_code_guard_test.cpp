// The handed-out login code, found wherever a script put it into an address
// that another program would get.
#include "shell/login_code_guard.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

TEST(LoginCodeGuard, FindsTheLastCodeAnywhereInAnAddress) {
  EXPECT_FALSE(leaks_unspent_login_code("http://127.0.0.1:9/?c=Zq7-code"));
  remember_handed_out_code("http://127.0.0.1:7440/#code=old-code");
  remember_handed_out_code("http://127.0.0.1:7440/#code=Zq7-code");
  for (const char* uri : {"http://127.0.0.1:9/?c=Zq7-code", "https://example.com/#t=Zq7-code",
                          "https://example.com/Zq7-code/x", "https://example.com/?c=Zq7%2Dcode",
                          "https://example.com/?c=Zq7%252Dcode"}) {
    EXPECT_TRUE(leaks_unspent_login_code(uri)) << uri;
  }
  // A fragment with code= never reaches the browser.
  for (const char* uri : {"https://example.com/?c=old-code", "https://example.com/?c=Zq7-cod",
                          "https://example.com/#code=Zq7-code", "https://example.com/", ""}) {
    EXPECT_FALSE(leaks_unspent_login_code(uri)) << uri;
  }
}

}  // namespace
}  // namespace korvel
