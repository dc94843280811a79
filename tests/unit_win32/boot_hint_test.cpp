// The boot page's hint on Windows: the usual data directory is named as
// %LOCALAPPDATA%\Loomstead, as people type it into Explorer; any other one
// (beside a portable copy, say) by its real path.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/boot_command.h"
#include "support.h"

namespace korvel {
namespace {

using test::ScopedEnv;

TEST(BootPageHint, NamesTheUsualDataDirectoryAsPeopleTypeIt) {
  static const struct {
    const wchar_t* local_app_data;  // nullptr: not set
    const wchar_t* data_dir;
    const char* shown;
  } cases[] = {
      {L"C:\\Users\\ana\\AppData\\Local", L"C:\\Users\\ana\\AppData\\Local\\Loomstead",
       "%LOCALAPPDATA%\\Loomstead\\daemon.log"},
      {L"C:\\Users\\ana\\AppData\\Local\\", L"c:\\users\\ANA\\appdata\\local\\loomstead\\",
       "%LOCALAPPDATA%\\Loomstead\\daemon.log"},
      {L"C:\\Users\\ana\\AppData\\Local", L"C:\\Users\\ana\\apps\\Loomstead",
       "C:\\Users\\ana\\apps\\Loomstead\\daemon.log"},
      {L"C:\\Users\\ana\\AppData\\Local", L"C:\\Users\\ana\\AppData\\Local\\Loomstead2",
       "C:\\Users\\ana\\AppData\\Local\\Loomstead2\\daemon.log"},
      {nullptr, L"C:\\Users\\ana\\AppData\\Local\\Loomstead",
       "C:\\Users\\ana\\AppData\\Local\\Loomstead\\daemon.log"},
  };
  for (const auto& c : cases) {
    ScopedEnv local(L"LOCALAPPDATA", c.local_app_data != nullptr
                                         ? std::optional<std::wstring>(c.local_app_data)
                                         : std::nullopt);
    EXPECT_EQ(shown_log_file(c.data_dir), c.shown)
        << test::utf8(c.data_dir) << " with LOCALAPPDATA "
        << (c.local_app_data != nullptr ? test::utf8(c.local_app_data) : "unset");
  }
}

}  // namespace
}  // namespace korvel
