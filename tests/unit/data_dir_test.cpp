// The data directory holds the viewer token: it is used only when it is the
// user's own, and then only once nobody else can enter it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "supervisor/app_paths.h"
#include "support/test_env.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& dir) {
  struct stat info {};
  return ::stat(dir.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST(DataDir, TheUsersOwnIsMadePrivate) {
  test::TestDirs dirs;
  static const struct {
    mode_t mode;
    const char* message;  // empty: nothing to report
  } cases[] = {
      {0700, ""},
      {0755, "was open to other users (mode was 0755); now 0700"},
      {0710, "was open to other users (mode was 0710); now 0700"},
      {0707, "was open to other users (mode was 0707); now 0700"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(dirs.data_dir.c_str(), c.mode), 0);
    DataDirVerdict verdict = check_data_dir(dirs.data_dir);
    EXPECT_TRUE(verdict.usable) << std::oct << c.mode;
    EXPECT_EQ(mode_of(dirs.data_dir), 0700u) << std::oct << c.mode;
    if (*c.message == '\0') {
      EXPECT_EQ(verdict.message, "") << std::oct << c.mode;
    } else {
      EXPECT_EQ(verdict.message, "data directory " + dirs.data_dir.string() + " " + c.message);
    }
  }
  // One that does not exist yet is created private by the launch.
  EXPECT_TRUE(check_data_dir(dirs.root / "not-yet").usable);
  EXPECT_EQ(check_data_dir(dirs.root / "not-yet").message, "");
}

TEST(DataDir, AnotherUsersIsNotUsed) {
  if (::geteuid() != 0) KORVEL_SKIP_NEEDING_ROOT("needs root to hand a directory to another user");
  test::TestDirs dirs;
  ASSERT_EQ(::chmod(dirs.data_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dirs.data_dir.c_str(), 65534, 65534), 0);
  DataDirVerdict verdict = check_data_dir(dirs.data_dir);
  EXPECT_FALSE(verdict.usable);
  EXPECT_EQ(verdict.message, "not using data directory " + dirs.data_dir.string() +
                                 ": it belongs to another user (owned by uid 65534)");
  // Left as it was: it is not ours to change.
  EXPECT_EQ(mode_of(dirs.data_dir), 0755u);
}

}  // namespace
}  // namespace korvel
