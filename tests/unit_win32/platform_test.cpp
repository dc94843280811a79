// The Windows platform layer on its own: HMAC and randomness from BCrypt,
// error texts, clocks, files with full sharing, the environment.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>

#include "daemon_client/probe.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/files.h"
#include "support.h"
#include "support/hmac_sha256.h"

namespace korvel {
namespace {

using test::TempDir;

TEST(Crypto, HmacSha256MatchesFixedVectors) {
  for (const auto& v : test::hmac_vectors()) {
    // The MAC is compared as lower-case hex, the form in which the vectors are written.
    auto mac = platform::hmac_sha256(v.key, v.message);
    ASSERT_TRUE(mac.has_value()) << v.name;
    EXPECT_EQ(to_lower_hex(*mac), v.mac) << v.name;
    // The tests' own HMAC, which the probe cases expect proofs from.
    EXPECT_EQ(test::hmac_sha256_hex(v.key, v.message), v.mac) << v.name;
  }
}

TEST(Crypto, RandomBytesDifferEachDraw) {
  std::array<std::uint8_t, 16> a{};
  std::array<std::uint8_t, 16> b{};
  ASSERT_TRUE(platform::fill_random(a));
  ASSERT_TRUE(platform::fill_random(b));
  EXPECT_NE(a, b);
  // Catches a fill that reports success but leaves the zero-initialised buffer untouched.
  EXPECT_NE(a, (std::array<std::uint8_t, 16>{}));
  // An empty span is a valid request and succeeds with nothing to fill.
  EXPECT_TRUE(platform::fill_random(std::span<std::uint8_t>()));
}

TEST(Errors, SystemMessageThenCode) {
  // Two Win32 codes and one Winsock code go through the same lookup. The braces turn each constant
  // into an int, so the list has a single element type.
  for (int code : {int{ERROR_FILE_NOT_FOUND}, int{ERROR_ACCESS_DENIED}, int{WSAECONNREFUSED}}) {
    std::string text = platform::os_error_text(code);
    const std::string suffix = " (os error " + std::to_string(code) + ")";
    // Strictly longer means that some message text precedes the suffix, for example " (os error
    // 2)" for ERROR_FILE_NOT_FOUND. It must be an ASSERT, since the subtraction below would wrap
    // around on a shorter text.
    ASSERT_GT(text.size(), suffix.size()) << text;
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
    // The message table's trailing line break is gone.
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.front(), ' ');
  }
}

TEST(Clock, WallClockIsUnixSeconds) {
  using namespace std::chrono;
  const auto expected = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const auto actual = static_cast<long long>(platform::wall_clock_unix_seconds());
  // Five seconds allow for a delay between the two readings. A clock still counting from the
  // Windows epoch of 1601 would be off by 11644473600 seconds.
  EXPECT_LE(std::llabs(actual - expected), 5);
}

TEST(Files, AppendKeepsWorkingWhileAnotherProgramHoldsTheFile) {
  TempDir dir;
  const auto log = dir.path() / "daemon.log";
  // The file does not exist yet, so this append also has to create it.
  ASSERT_TRUE(platform::append_to_file(log, "one\n"));
  // Another program (the daemon) holds the file open the way we hand it over.
  HANDLE other = CreateFileW(log.c_str(), FILE_APPEND_DATA,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  // The handle has append access only, so each write lands at the current end of the file,
  // wherever other writers have moved it.
  WriteFile(other, "two\n", 4, &written, nullptr);
  EXPECT_TRUE(platform::append_to_file(log, "three\n"));
  EXPECT_EQ(platform::read_file(log), "one\ntwo\nthree\n");
  // The three lines are 4 + 4 + 6 = 14 bytes, with no line-ending translation.
  EXPECT_EQ(platform::file_size(log), 14u);

  // Rotation replaces an older copy even while the file is held open.
  platform::append_to_file(dir.path() / "daemon.log.1", "old\n");
  // Renaming an open file works only because every open handle allows FILE_SHARE_DELETE; without
  // that flag above, this would fail with a sharing violation.
  EXPECT_TRUE(platform::rename_replace(log, dir.path() / "daemon.log.1"));
  // The handle follows the file and not its name, so this line ends up in daemon.log.1 and does
  // not bring daemon.log back.
  WriteFile(other, "four\n", 5, &written, nullptr);
  CloseHandle(other);
  EXPECT_EQ(platform::read_file(dir.path() / "daemon.log.1"), "one\ntwo\nthree\nfour\n");
  EXPECT_FALSE(platform::entry_exists(log));
  // A missing file gives no value, which callers can tell from an empty file.
  EXPECT_FALSE(platform::read_file(log).has_value());
  EXPECT_FALSE(platform::file_size(log).has_value());
}

TEST(Files, DirectoryChains) {
  TempDir dir;
  // The chain covers several missing levels, a space and non-ASCII letters in one path.
  const auto deep = dir.path() / "a" / "b c" / L"\u00e9t\u00e9";
  EXPECT_TRUE(platform::create_directories(deep));
  // Repeating the call on an existing directory counts as success.
  EXPECT_TRUE(platform::create_directories(deep));
  EXPECT_TRUE(platform::entry_exists(deep));
  // The trailing backslash leaves an empty last component, which must not make the call fail.
  const auto with_separator = std::filesystem::path(dir.path().native() + L"\\x\\y\\");
  EXPECT_TRUE(platform::create_directories(with_separator));
  EXPECT_TRUE(platform::entry_exists(dir.path() / "x" / "y"));
  // A file where a directory should be.
  platform::append_to_file(dir.path() / "file", "x");
  EXPECT_FALSE(platform::create_directories(dir.path() / "file"));
  // Here the file stands in the middle of the chain, as a parent, and not at its end.
  EXPECT_FALSE(platform::create_directories(dir.path() / "file" / "below"));
}

TEST(Files, AtomicWriteReplaces) {
  TempDir dir;
  const auto page = dir.path() / "page.html";
  ASSERT_TRUE(platform::write_file_atomically(page, "first"));
  ASSERT_TRUE(platform::write_file_atomically(page, "second"));
  EXPECT_EQ(platform::read_file(page), "second");
  // Exactly one entry remains, so neither write left a temporary file beside the page.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Only files on disk are read: a pipe or a device would hold the reader
// until the other side writes, and a state file must never do that.
TEST(Files, PipesAndDevicesReadAsNothingAtOnce) {
  // The process id keeps test processes that run at the same time from colliding on one pipe name.
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\korvel-test-" + std::to_wstring(GetCurrentProcessId());
  HANDLE pipe = CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  const auto start = std::chrono::steady_clock::now();
  // The server end stays open and never writes, so a reader that went on to read the pipe would
  // block.
  EXPECT_FALSE(platform::read_file(pipe_name).has_value());
  EXPECT_FALSE(platform::read_file(L"NUL").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  CloseHandle(pipe);
  TempDir dir;
  // A directory is no readable file either and gives no value.
  EXPECT_FALSE(platform::read_file(dir.path()).has_value());
}

TEST(Environment, UnsetEmptyAndUnicodeValues) {
  {
    // Unset and empty must stay distinct, although GetEnvironmentVariableW returns 0 for both:
    // this block expects no value, the next one an empty value.
    test::ScopedEnv unset(L"KORVEL_TEST_VAR", std::nullopt);
    EXPECT_FALSE(platform::get_env("KORVEL_TEST_VAR").has_value());
    EXPECT_FALSE(platform::get_env_path("KORVEL_TEST_VAR").has_value());
  }
  {
    test::ScopedEnv empty(L"KORVEL_TEST_VAR", L"");
    EXPECT_EQ(platform::get_env("KORVEL_TEST_VAR"), "");
    EXPECT_EQ(platform::get_env_path("KORVEL_TEST_VAR"), std::filesystem::path());
  }
  {
    // Longer than the first buffer, and outside the basic multilingual plane.
    const std::wstring value = std::wstring(300, L'x') + L"\u00e9\u2603\U0001F600";
    test::ScopedEnv set(L"KORVEL_TEST_VAR", value);
    // The value is 300 + 1 + 1 + 2 = 304 UTF-16 units, the last character being a surrogate pair,
    // and 300 + 2 + 3 + 4 = 309 bytes in UTF-8.
    EXPECT_EQ(platform::get_env("KORVEL_TEST_VAR"),
              std::string(300, 'x') + "\xC3\xA9\xE2\x98\x83\xF0\x9F\x98\x80");
    EXPECT_EQ(platform::get_env_path("KORVEL_TEST_VAR")->native(), value);
  }
}

TEST(Environment, ExecutableAndKnownFolders) {
  auto exe = platform::current_executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->is_absolute());
  // Tied to the name of the test binary; renaming the build target means changing this too.
  EXPECT_EQ(exe->filename(), "korvel_win32_tests.exe");
  // Held to the end of the test, so the product's answer and the expected one are both read while
  // no other lock holder is altering the folders.
  test::KnownFolderLock lock;
  auto profile = platform::account_home_dir();
  ASSERT_TRUE(profile.has_value());
  EXPECT_TRUE(profile->is_absolute());
  EXPECT_EQ(profile, test::known_profile());
  auto local = platform::local_app_data_dir();
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(local->is_absolute());
  EXPECT_EQ(local, test::known_local_app_data());
}

}  // namespace
}  // namespace korvel
