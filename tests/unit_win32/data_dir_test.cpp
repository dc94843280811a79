// The data directory on Windows: one that another user could swap for their
// own is not used, daemon.log is never written through a link, and state
// files larger than any sound one are not read.
#include <gtest/gtest.h>
#include <windows.h>
// windows.h first: the other system headers rely on its types.
#include <aclapi.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/ownership.h"
#include "platform/process.h"
#include "supervisor/app_paths.h"
#include "acl_support.h"
#include "support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::open_to_everyone;
using test::TempDir;

// A data directory beside a copy in a folder everyone may change is not
// used, whether it is there yet or not, and the default takes its place; the
// line names the folder that lets others in.
TEST(DataDir, OneOthersCouldSwapGivesWayToTheDefault) {
  TempDir t;
  const fs::path fallback = t.path() / "Local" / "Loomstead";
  ASSERT_EQ(platform::first_unsafe_folder(fallback), std::nullopt)
      << "the test's own folder must count as the user's alone";
  const fs::path shared = t.path() / "shared";
  fs::create_directories(shared);
  open_to_everyone(shared);
  for (bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "the directory is there" : "the directory is not there yet");
    const fs::path chosen = shared / "Loomstead";
    if (exists) fs::create_directories(chosen);
    auto unsafe = platform::first_unsafe_folder(chosen);
    ASSERT_TRUE(unsafe.has_value());
    EXPECT_EQ(unsafe->entry, shared);
    EXPECT_EQ(unsafe->reason, platform::UnsafeReason::kOthersMayWrite);

    const DataDirChoice choice = choose_data_dir(chosen, fallback);
    EXPECT_EQ(choice.data_dir, fallback);
    EXPECT_EQ(choice.refusal, "not using data directory " + test::utf8(chosen.native()) + ": " +
                                  test::utf8(shared.native()) +
                                  " can be changed by other users; using " +
                                  test::utf8(fallback.native()) + " instead");
    // Made at once, so that its log can say why.
    EXPECT_TRUE(platform::entry_exists(fallback));
  }
  // Others may add to the directory itself: it is refused too, and with
  // nothing to fall back on, no data directory is used.
  const fs::path open_dir = t.path() / "open" / "Loomstead";
  fs::create_directories(open_dir);
  open_to_everyone(open_dir);
  const DataDirChoice none = choose_data_dir(open_dir, open_dir);
  EXPECT_EQ(none.data_dir, std::nullopt);
  EXPECT_EQ(none.refusal, "not using data directory " + test::utf8(open_dir.native()) + ": " +
                              test::utf8(open_dir.native()) + " can be changed by other users");
}

// A link in daemon.log's place is never written through: not by the log,
// not as the daemon's output.
TEST(DataDir, DaemonLogIsNeverALink) {
  TempDir t;
  const fs::path victim = t.path() / "victim.txt";
  test::write_text(victim, "keep\n");
  const fs::path log = t.path() / "daemon.log";
  // Wine answers with success and makes a plain file: only a real link is
  // worth the test.
  const bool made = CreateSymbolicLinkW(log.c_str(), victim.c_str(),
                                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  const DWORD attributes = GetFileAttributesW(log.c_str());
  if (!made || attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    GTEST_SKIP() << "this system makes no symbolic link here for this user";
  }
  EXPECT_FALSE(platform::append_to_file(log, "line\n"));
  platform::SpawnRequest request;
  request.program = test::built_program("argecho.exe");
  request.arguments = {L"written"};
  request.output_file = log;
  auto started = platform::spawn_process(request);
  ASSERT_TRUE(started.process.has_value()) << started.error;
  started.process->wait();
  EXPECT_EQ(test::read_text(victim), "keep\n");
  // A regular file there is written as ever.
  ASSERT_TRUE(DeleteFileW(log.c_str()));
  EXPECT_TRUE(platform::append_to_file(log, "line\n"));
  EXPECT_EQ(test::read_text(log), "line\n");
}

// A file over the limit is not read, however large: a sparse 1 GiB file
// gives its verdict without its content.
TEST(DataDir, StateFilesOverTheLimitAreNotRead) {
  TempDir t;
  const fs::path file = t.path() / "config.json";
  test::write_text(file, std::string(4096, ' '));
  auto found = platform::read_small_file(file, 4096);
  EXPECT_EQ(found.outcome, platform::SmallFileRead::Outcome::kRead);
  EXPECT_EQ(found.content.size(), 4096u);
  EXPECT_EQ(platform::read_small_file(file, 4095).outcome,
            platform::SmallFileRead::Outcome::kTooLarge);

  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  LARGE_INTEGER size;
  size.QuadPart = 1LL << 30;
  EXPECT_TRUE(SetFilePointerEx(handle, size, nullptr, FILE_BEGIN) && SetEndOfFile(handle));
  CloseHandle(handle);
  found = platform::read_small_file(file, 64 * 1024);
  EXPECT_EQ(found.outcome, platform::SmallFileRead::Outcome::kTooLarge);
  EXPECT_TRUE(found.content.empty());
  EXPECT_FALSE(found.identity.empty());
  EXPECT_EQ(platform::read_small_file(t.path() / "missing", 64).outcome,
            platform::SmallFileRead::Outcome::kUnreadable);
  EXPECT_EQ(platform::read_small_file(t.path(), 64).outcome,
            platform::SmallFileRead::Outcome::kUnreadable);
}

}  // namespace
}  // namespace korvel
