// The very first start on a machine: no data directory, not even its parent.
// Without a config.json the daemon port is the default one, so this runs as
// a program of its own that CTest keeps apart from the suite's other users
// of port 7440.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "daemon_client/probe.h"
#include "supervisor/app_paths.h"
#include "supervisor/launch.h"
#include "supervisor/state_files.h"
#include "support/supervision_fixture.h"

namespace korvel {
namespace {

using FirstStart = test::SupervisionFixture;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

TEST_F(FirstStart, CreatesTheDataDirectoryAndItsParentsPrivate) {
  ASSERT_TRUE(test::wait_until_port_is_free(kDefaultDaemonPort))
      << "port 7440 stayed held by another program";
  const auto top = dirs_.root / "fresh";
  AppPaths paths;
  paths.data_dir = top / "share" / "Loomstead";
  paths.daemon_dir = dirs_.daemon_dir;
  set_app_paths_for_testing(paths);
  dirs_.install_reference_daemon();
  ASSERT_EQ(read_daemon_port(), kDefaultDaemonPort);

  // With nothing masked, only the mode the program asks for protects them.
  const mode_t old_mask = ::umask(0);
  const bool healthy = ensure_daemon();
  ::umask(old_mask);

  ASSERT_TRUE(healthy) << test::read_text(*paths.data_dir / "daemon.log");
  for (const auto& dir : {top, top / "share", *paths.data_dir}) {
    EXPECT_EQ(mode_of(dir), 0700u) << dir;
  }
  // The daemon was given the new directory and keeps its files there.
  EXPECT_NE(test::read_text(*paths.data_dir / "daemon.log").find(test::kStartedLine),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(*paths.data_dir / "viewer-token"));
}

}  // namespace
}  // namespace korvel
