#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "common/utf8.h"
#include "supervisor/app_paths.h"
#include "supervisor/log.h"
#include "supervisor/state_files.h"
#include "support/test_env.h"

namespace korvel {
namespace {

using test::TestDirs;

TEST(StateFiles, DaemonPortRule) {
  using namespace std::string_view_literals;
  static const struct {
    std::string_view json;
    std::uint16_t port;
  } cases[] = {
      {R"({"port": 8123})", 8123},
      {R"({"port": 1, "other": [1,2]})", 1},
      {R"({"port": 65535})", 65535},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"port\": 8123}", 8123},
      {" {\"port\": 8123}\n\t", 8123},
      {R"({"port": "8123"})", 7440},
      {R"({"port": 8123.0})", 7440},
      {R"({"port": 8.123e3})", 7440},
      {R"({"port": -1})", 7440},
      {R"({"port": 0})", 7440},
      {R"({"port": 70000})", 7440},
      {R"({"port": 18446744073709551617})", 7440},
      {R"({"Port": 8123})", 7440},
      {R"({"port": null})", 7440},
      {R"([{"port": 8123}])", 7440},
      {R"({"port": 8123} x)", 7440},
      {R"({"port": 8123,})", 7440},
      // A NUL is no white space, nor the end of the document.
      {"{\"port\": 8123}\0 x"sv, 7440},
      {"{\"port\": 8123, \"name\": \"\xFF\"}", 7440},
      {"", 7440},
      // The daemon is held to these too: it must not listen where we don't look.
      {R"({"port": 8123, "x": "\ud83d\ude00"})", 8123},
      {R"({"port": 8123, "x": "\ud800"})", 7440},
      {R"({"port": 8123, "x": ["\udc00"]})", 7440},
      {R"({"port": 8123, "\ud800": 1})", 7440},
      {R"({"port": 8123, "x": 1e400})", 7440},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_daemon_port(c.json), c.port) << "config.json: " << c.json;
  }
}

TEST(StateFiles, ViewerTokenRule) {
  const std::string hex32 = "0123456789abcdef0123456789abcdef";
  static const struct {
    std::string file;
    std::optional<std::string> token;
  } cases[] = {
      {hex32 + "\n", hex32},
      {hex32.substr(1) + "\n", std::nullopt},
      {"  " + hex32 + "01234567  ", hex32 + "01234567"},
      // U+3000, U+00A0, U+2028 and U+0085 are white space too.
      {"\xE3\x80\x80\xC2\xA0" + hex32 + "\xE2\x80\xA8\xC2\x85\r\n", hex32},
      // A BOM is not white space: it stays part of the token.
      {"\xEF\xBB\xBF" + hex32, "\xEF\xBB\xBF" + hex32},
      {"\xE3\x80\x80" + hex32.substr(2), std::nullopt},
      {hex32 + "\xFF", std::nullopt},
      // Any characters, byte for byte: the daemon must accept them as bearer token too.
      {" schl\xC3\xBCssel-\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87-\xE9\x8D\xB5-" + hex32 + "\n",
       "schl\xC3\xBCssel-\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87-\xE9\x8D\xB5-" + hex32},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_viewer_token(c.file), c.token) << "viewer-token: " << c.file;
  }
}

TEST(StateFiles, DaemonPidRule) {
  static const struct {
    const char* file;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"1234\n", 1234u},     {"+1234", 1234u},          {" \t0 ", 0u},
      {"4294967295", 4294967295u},                      {"\xC2\xA0" "42\xE2\x80\x83", 42u},
      {"-1234", std::nullopt}, {"1234a", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt},    {"++1", std::nullopt},    {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},        {"12 34", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // an Arabic-Indic digit is not an ASCII digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_daemon_pid(c.file), c.pid) << "daemon.pid: " << c.file;
  }
}

TEST(StateFiles, ReadersReadAfreshAndFallBack) {
  TestDirs dirs;
  set_app_paths_for_testing({});
  EXPECT_EQ(read_daemon_port(), 7440);
  EXPECT_FALSE(read_viewer_token());
  EXPECT_FALSE(read_daemon_pid());

  dirs.use();
  EXPECT_EQ(read_daemon_port(), 7440);
  dirs.write_port(8123);
  EXPECT_EQ(read_daemon_port(), 8123);
  dirs.write_port(9000);
  EXPECT_EQ(read_daemon_port(), 9000);
  test::write_text(dirs.data_dir / "daemon.pid", "77\n");
  EXPECT_EQ(read_daemon_pid(), 77u);
  test::write_text(dirs.data_dir / "viewer-token", std::string(40, 'a'));
  EXPECT_EQ(read_viewer_token(), std::string(40, 'a'));
}

// Runs `reader` on a thread of its own and reports whether it came back in
// time; a reader stuck in a read or a write is released by `release`, so a
// failing case cannot hang the suite.
bool returns_promptly(const std::function<void()>& reader, const std::function<void()>& release) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([done, reader] {
    reader();
    done->set_value();
  }).detach();
  if (finished.wait_for(std::chrono::seconds(3)) == std::future_status::ready) return true;
  release();
  finished.wait();
  return false;
}

// What a FIFO holds, without waiting for more.
std::string drain(int fd) {
  std::string content;
  char buffer[256];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

// A FIFO in place of a state file, held open at both ends by the test, with
// a valid content waiting in it: a reader that took it for a file would get
// that content, or wait for more, and a log that did would write its line
// into it. Each must leave it as it found it.
TEST(StateFiles, FifosAreNeitherReadNorWritten) {
  TestDirs dirs;
  dirs.use();
  static const struct {
    const char* name;
    const char* waiting;  // what a program at the other end has written
    std::function<bool()> falls_back;
  } cases[] = {
      {"config.json", "{\"port\": 8123}", [] { return read_daemon_port() == kDefaultDaemonPort; }},
      {"viewer-token", "0123456789abcdef0123456789abcdef\n", [] { return !read_viewer_token(); }},
      {"daemon.pid", "77\n", [] { return !read_daemon_pid(); }},
      {"daemon.log", "", [] {
         append_log_line("must not reach the other end");
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fifo = dirs.data_dir / c.name;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int ends = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(ends, 0) << std::strerror(errno);
    const std::string waiting = c.waiting;
    ASSERT_EQ(::write(ends, waiting.data(), waiting.size()), static_cast<ssize_t>(waiting.size()));
    bool fell_back = false;
    // Closing the test's ends gives a stuck reader its end of file.
    int held = ends;
    EXPECT_TRUE(returns_promptly([&] { fell_back = c.falls_back(); }, [&] {
      ::close(held);
      held = -1;
    }));
    EXPECT_TRUE(fell_back);
    if (held >= 0) {
      EXPECT_EQ(drain(held), waiting);
      ::close(held);
    }
    std::filesystem::remove(fifo);
  }
}

// The most memory this process has held so far.
long peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Each state file up to its limit is read; one byte more, or a huge sparse
// file, is not read at all (the peak memory stays where it was), and
// daemon.log says so once for each version of the file.
TEST(StateFiles, OversizedFilesAreNeverReadWhole) {
  TestDirs dirs;
  dirs.use();
  static const struct {
    const char* name;
    std::size_t limit;
    std::string sound;  // padded with blanks to the limit
    std::function<bool()> read_sound;
  } cases[] = {
      {"config.json", 65536, "{\"port\": 8123}", [] { return read_daemon_port() == 8123; }},
      {"viewer-token", 4096, std::string(64, 'a'),
       [] { return read_viewer_token() == std::string(64, 'a'); }},
      {"daemon.pid", 65536, "1234", [] { return read_daemon_pid() == 1234u; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dirs.data_dir / c.name;
    const std::string line =
        std::string("ignoring ") + c.name + ": it is larger than " + std::to_string(c.limit) +
        " bytes";
    const auto lines = [&] { return test::count(dirs.log(), line); };
    test::write_text(file, c.sound + std::string(c.limit - c.sound.size(), ' '));
    EXPECT_TRUE(c.read_sound());
    test::write_text(file, c.sound + std::string(c.limit + 1 - c.sound.size(), ' '));
    EXPECT_FALSE(c.read_sound());
    EXPECT_FALSE(c.read_sound());
    EXPECT_EQ(lines(), 1) << dirs.log();

    // A new version of the file is a change: one more line.
    const long peak_before = peak_rss_kib();
    const int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 1L << 30), 0);
    ::close(fd);
    EXPECT_FALSE(c.read_sound());
    EXPECT_FALSE(c.read_sound());
    EXPECT_LT(peak_rss_kib() - peak_before, 64 * 1024) << "KiB more at the peak";
    EXPECT_EQ(lines(), 2) << dirs.log();

    // Sound again, then too large again: said again.
    test::write_text(file, c.sound);
    EXPECT_TRUE(c.read_sound());
    test::write_text(file, c.sound + std::string(c.limit, ' '));
    EXPECT_FALSE(c.read_sound());
    EXPECT_EQ(lines(), 3) << dirs.log();
    std::filesystem::remove(file);
  }
}

// A file whose size says nothing of its length (the kernel's own files say
// 0) is still read no further than the limit.
TEST(StateFiles, ReadStopsAtTheLimitWhateverTheSizeSays) {
  TestDirs dirs;
  dirs.use();
  std::filesystem::create_symlink("/proc/self/maps", dirs.data_dir / "viewer-token");
  ASSERT_GT(test::read_text("/proc/self/maps").size(), 4096u);
  EXPECT_EQ(read_viewer_token(), std::nullopt);
  EXPECT_EQ(test::count(dirs.log(), "ignoring viewer-token: it is larger than 4096 bytes"), 1)
      << dirs.log();
}

// What another user put in the data directory (while it was open to them,
// before Korvel narrowed it) is not taken: not their file, not their link to
// a file of the user's.
TEST(StateFiles, AnotherUsersFilesAreNotRead) {
  if (::geteuid() != 0) KORVEL_SKIP_NEEDING_ROOT("needs root to hand a file to another user");
  TestDirs dirs;
  dirs.use();
  dirs.write_port(8123);
  ASSERT_EQ(::chown((dirs.data_dir / "config.json").c_str(), 65534, 65534), 0);
  test::write_text(dirs.root / "token", std::string(64, 'a'));
  const auto link = dirs.data_dir / "viewer-token";
  std::filesystem::create_symlink(dirs.root / "token", link);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);

  EXPECT_EQ(read_daemon_port(), kDefaultDaemonPort);
  EXPECT_EQ(read_viewer_token(), std::nullopt);
  EXPECT_EQ(read_viewer_token(), std::nullopt);
  EXPECT_EQ(test::count(dirs.log(), "ignoring config.json: it belongs to another user (uid 65534)"),
            1)
      << dirs.log();
  EXPECT_EQ(
      test::count(dirs.log(), "ignoring viewer-token: it belongs to another user (uid 65534)"), 1)
      << dirs.log();
  // The user's own link is followed, as the daemon follows it.
  ASSERT_EQ(::lchown(link.c_str(), ::geteuid(), ::getegid()), 0);
  EXPECT_EQ(read_viewer_token(), std::string(64, 'a'));
}

TEST(Utf8, LossyDecodingReplacesMaximalSubparts) {
  static const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x80", "\xEF\xBF\xBD"},                       // truncated sequence: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xE2\x80\x94", "\xE2\x80\x94"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.in), c.out) << c.in;
}

TEST(AppPaths, VerbatimPrefix) {
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\Korvel"), std::filesystem::path("C:\\Korvel"));
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\srv\\share"),
            std::filesystem::path("UNC\\srv\\share"));
  EXPECT_EQ(strip_verbatim_prefix("/opt/korvel"), std::filesystem::path("/opt/korvel"));
  EXPECT_EQ(strip_verbatim_prefix("\\\\.\\C:\\x"), std::filesystem::path("\\\\.\\C:\\x"));
}

TEST(AppPaths, DaemonDirectoryCandidates) {
  TestDirs dirs;
  auto r = dirs.root / "app";
  auto touch = [](const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    test::write_text(file, "");
  };
  // Only node in daemon/, only daemon.mjs in resources/daemon/: no daemon directory.
  touch(r / "daemon" / "node");
  touch(r / "resources" / "daemon" / "daemon.mjs");
  EXPECT_FALSE(resolve_app_paths_from(r).daemon_dir);
  // Both in R and in R/resources/daemon: the nested one comes first.
  touch(r / "resources" / "daemon" / "node");
  touch(r / "node");
  touch(r / "daemon.mjs");
  EXPECT_EQ(resolve_app_paths_from(r).daemon_dir, r / "resources" / "daemon");
  touch(r / "daemon" / "daemon.mjs");
  EXPECT_EQ(resolve_app_paths_from(r).daemon_dir, r / "daemon");
  EXPECT_FALSE(resolve_app_paths_from(std::nullopt).daemon_dir);
}

TEST(AppPaths, DataDirectoryRules) {
  TestDirs dirs;  // HOME=<root>/home, XDG_DATA_HOME=<root>/data
  auto make_install = [](const std::filesystem::path& r) {
    std::filesystem::create_directories(r / "daemon");
    test::write_text(r / "daemon" / "node", "");
    test::write_text(r / "daemon" / "daemon.mjs", "");
    return r;
  };
  // An install inside the home: the data directory sits beside it.
  auto inside = make_install(dirs.home / "apps" / "Korvel");
  EXPECT_EQ(resolve_app_paths_from(inside).data_dir, dirs.home / "apps" / "Loomstead");
  // A sibling whose name merely begins with the home's name is outside it.
  auto sibling = make_install(dirs.root / "home2" / "Korvel");
  EXPECT_EQ(resolve_app_paths_from(sibling).data_dir, dirs.root / "data" / "Loomstead");
  // A home written with a trailing separator still matches.
  ::setenv("HOME", (dirs.home.string() + "/").c_str(), 1);
  EXPECT_EQ(resolve_app_paths_from(inside).data_dir, dirs.home / "apps" / "Loomstead");
  // A home at the root holds every install.
  ::setenv("HOME", "/", 1);
  EXPECT_EQ(resolve_app_paths_from(sibling).data_dir, dirs.root / "home2" / "Loomstead");
  // Without an install: XDG_DATA_HOME only when absolute, then the home.
  ::setenv("HOME", dirs.home.c_str(), 1);
  EXPECT_EQ(resolve_app_paths_from(std::nullopt).data_dir, dirs.root / "data" / "Loomstead");
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(resolve_app_paths_from(std::nullopt).data_dir,
            dirs.home / ".local" / "share" / "Loomstead");
  // A relative HOME is ignored in favour of the account's home.
  ::setenv("HOME", "relative-home", 1);
  ASSERT_TRUE(home_dir());
  EXPECT_TRUE(home_dir()->is_absolute());
}

TEST(Log, AppendsStampedLinesAndNeverCreatesTheDirectory) {
  TestDirs dirs;
  AppPaths missing;
  missing.data_dir = dirs.root / "not-yet";
  set_app_paths_for_testing(missing);
  append_log_line("lost");
  EXPECT_FALSE(std::filesystem::exists(dirs.root / "not-yet"));

  dirs.use();
  const auto before = std::time(nullptr);
  append_log_line("first — line");
  append_log_line("two\nlines");
  const auto after = std::time(nullptr);
  std::string log = dirs.log();
  std::size_t at = 0;
  for (const char* message : {"first — line\n", "two\nlines\n"}) {
    ASSERT_EQ(log.compare(at, 13, "[korvel-app @"), 0) << log;
    std::size_t close = log.find("] ", at);
    std::string stamp = log.substr(at + 13, close - at - 13);
    EXPECT_FALSE(stamp.empty());
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
    EXPECT_NE(stamp[0], '0');
    // Unix seconds of the wall clock, taken while the line was written.
    const long long seconds = std::atoll(stamp.c_str());
    EXPECT_GE(seconds, static_cast<long long>(before)) << stamp;
    EXPECT_LE(seconds, static_cast<long long>(after)) << stamp;
    EXPECT_EQ(log.compare(close + 2, std::strlen(message), message), 0) << log;
    at = close + 2 + std::strlen(message);
  }
  EXPECT_EQ(at, log.size());

  // Deleting the log while running is harmless: the next line starts a new file.
  std::filesystem::remove(dirs.data_dir / "daemon.log");
  append_log_line("again");
  EXPECT_NE(dirs.log().find("] again\n"), std::string::npos);
}

}  // namespace
}  // namespace korvel
