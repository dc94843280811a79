// The data directory holds the viewer token: it is used only when it is the
// user's own and no other user could put their own in its place, and then
// only once nobody else can enter it. Nothing in it is written through a
// link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/ownership.h"
#include "platform/process.h"
#include "supervisor/app_paths.h"
#include "supervisor/log.h"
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

void make_dir(const fs::path& dir, mode_t mode) {
  fs::create_directories(dir);
  ASSERT_EQ(::chmod(dir.c_str(), mode), 0) << dir;
}

// Which folder on the way lets another user swap the data directory, for
// the layouts an install meets. The test's root is the user's own, below the
// sticky /tmp.
TEST(DataDir, FoldersOthersCouldChangeAreFound) {
  using platform::UnsafeReason;
  const struct Case {
    const char* name;
    std::function<void(const fs::path&)> layout;
    const char* data_dir;
    const char* unsafe;  // nullptr: safe
    UnsafeReason reason;
  } cases[] = {
      {"a folder everyone may write, the directory there",
       [](const fs::path& r) {
         make_dir(r / "shared", 0777);
         make_dir(r / "shared" / "Loomstead", 0700);
       },
       "shared/Loomstead", "shared", UnsafeReason::kOthersMayWrite},
      {"a folder everyone may write, the directory not there yet",
       [](const fs::path& r) { make_dir(r / "shared", 0777); }, "shared/Loomstead", "shared",
       UnsafeReason::kOthersMayWrite},
      {"a folder its group may write, higher up",
       [](const fs::path& r) {
         make_dir(r / "group", 0770);
         make_dir(r / "group" / "app", 0700);
       },
       "group/app/Loomstead", "group", UnsafeReason::kOthersMayWrite},
      {"a sticky folder over a folder of the user's",
       [](const fs::path& r) {
         make_dir(r / "sticky", 01777);
         make_dir(r / "sticky" / "mine", 0700);
       },
       "sticky/mine/Loomstead", nullptr, {}},
      {"a sticky folder where the directory is still to be made",
       [](const fs::path& r) { make_dir(r / "sticky", 01777); }, "sticky/Loomstead", "sticky",
       UnsafeReason::kOthersMayWrite},
      {"missing folders below the user's own", [](const fs::path&) {}, "a/b/Loomstead", nullptr,
       {}},
      {"the user's own directory, open to others (narrowed later)",
       [](const fs::path& r) { make_dir(r / "mine" / "Loomstead", 0777); }, "mine/Loomstead",
       nullptr, {}},
      {"a link on the way into a folder everyone may write",
       [](const fs::path& r) {
         make_dir(r / "shared", 0777);
         make_dir(r / "shared" / "app", 0700);
         fs::create_directory_symlink(r / "shared" / "app", r / "link");
       },
       "link/Loomstead", "shared", UnsafeReason::kOthersMayWrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestDirs dirs;
    c.layout(dirs.root);
    auto unsafe = platform::first_unsafe_folder(dirs.root / c.data_dir);
    if (c.unsafe == nullptr) {
      EXPECT_EQ(unsafe, std::nullopt) << unsafe->entry;
      continue;
    }
    ASSERT_TRUE(unsafe.has_value());
    EXPECT_EQ(unsafe->entry, dirs.root / c.unsafe);
    EXPECT_EQ(unsafe->reason, c.reason);
  }
}

TEST(DataDir, FolderOfAnotherUserOnTheWayIsFound) {
  if (::geteuid() != 0) KORVEL_SKIP_NEEDING_ROOT("needs root to hand a folder to another user");
  test::TestDirs dirs;
  make_dir(dirs.root / "theirs", 0755);
  ASSERT_EQ(::chown((dirs.root / "theirs").c_str(), 65534, 65534), 0);
  auto unsafe = platform::first_unsafe_folder(dirs.root / "theirs" / "Loomstead");
  ASSERT_TRUE(unsafe.has_value());
  EXPECT_EQ(unsafe->entry, dirs.root / "theirs");
  EXPECT_EQ(unsafe->reason, platform::UnsafeReason::kOtherOwner);
}

// The install's directory in a shared folder gives way to the default, which
// is made at once so that its log can say why; with the default refused too
// (or the same), no data directory is used.
TEST(DataDir, TheDefaultTakesThePlaceOfOneOthersCouldSwap) {
  test::TestDirs dirs;
  make_dir(dirs.root / "shared", 0777);
  const fs::path chosen = dirs.root / "shared" / "Loomstead";
  const fs::path fallback = dirs.home / ".local" / "share" / "Loomstead";
  const std::string refused = "not using data directory " + chosen.string() + ": " +
                              (dirs.root / "shared").string() + " can be changed by other users";

  DataDirChoice choice = choose_data_dir(chosen, fallback);
  EXPECT_EQ(choice.data_dir, fallback);
  EXPECT_EQ(choice.refusal, refused + "; using " + fallback.string() + " instead");
  EXPECT_EQ(mode_of(fallback), 0700u);
  EXPECT_FALSE(fs::exists(chosen));

  const fs::path also_shared = dirs.root / "shared" / "default" / "Loomstead";
  choice = choose_data_dir(chosen, also_shared);
  EXPECT_EQ(choice.data_dir, std::nullopt);
  EXPECT_EQ(choice.refusal, refused + "\nnot using data directory " + also_shared.string() + ": " +
                                (dirs.root / "shared").string() + " can be changed by other users");
  EXPECT_EQ(choose_data_dir(chosen, chosen).refusal, refused);
  EXPECT_EQ(choose_data_dir(chosen, chosen).data_dir, std::nullopt);

  // The user's own, safe: used, and narrowed as ever.
  make_dir(fallback, 0755);
  choice = choose_data_dir(fallback, chosen);
  EXPECT_EQ(choice.data_dir, fallback);
  EXPECT_EQ(choice.refusal, "");
  EXPECT_EQ(choice.note, "data directory " + fallback.string() +
                             " was open to other users (mode was 0755); now 0700");
}

// A link in daemon.log's place, wherever it came from, gets nothing: not
// Korvel's lines, not the daemon's output. A regular file is written as ever.
TEST(DataDir, DaemonLogIsNeverWrittenThroughALink) {
  test::TestDirs dirs;
  dirs.use();
  const fs::path victim = dirs.home / ".bashrc";
  test::write_text(victim, "# mine\n");
  const fs::path log = dirs.data_dir / "daemon.log";
  fs::create_symlink(victim, log);

  append_log_line("a line");
  platform::SpawnRequest request;
  request.program = "/bin/sh";
  request.arguments = {"-c", "echo written"};
  request.output_file = log;
  auto started = platform::spawn_process(request);
  ASSERT_TRUE(started.process.has_value()) << started.error;
  started.process->wait();
  EXPECT_EQ(test::read_text(victim), "# mine\n");
  EXPECT_TRUE(fs::is_symlink(log));

  fs::remove(log);
  append_log_line("a line");
  EXPECT_NE(test::read_text(log).find("] a line\n"), std::string::npos);
}

}  // namespace
}  // namespace korvel
