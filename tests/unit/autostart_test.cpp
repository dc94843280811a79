#include "shell/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>

#include "platform/error.h"
#include "platform/ownership.h"
#include "shell/autostart_exec.h"
#include "shell/autostart_posix.h"
#include "supervisor/app_paths.h"
#include "support/glib_launcher.h"
#include "support/test_env.h"

namespace korvel {
namespace {

using test::count;
using test::read_text;
using test::write_text;
using Argv = std::vector<std::string>;

// Counted in the log to tell a write from a call that left the file alone: each write adds one
// such line.
constexpr char kRegistered[] = "registered Korvel to start at login";

// The test's own walk from `path` up to the root, so that what a case expects
// never comes from the code it tests: every entry belongs to one of `owners`
// and, a link aside, may be written by its owner only.
bool closed_to_others(const std::filesystem::path& path, std::initializer_list<uid_t> owners) {
  // Each step climbs one level, and the root ends the loop. A relative or empty path ends at an
  // empty entry instead, where lstat fails and the answer is false.
  for (std::filesystem::path entry = path;; entry = entry.parent_path()) {
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) return false;
    if (std::find(owners.begin(), owners.end(), info.st_uid) == owners.end()) return false;
    // A symbolic link reports mode 0777 on Linux whatever it leads to, so for links only the owner
    // counts. lstat looks at the link itself and does not follow it.
    if (!S_ISLNK(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (entry == entry.root_path()) return true;
  }
}

TEST(AutostartExec, EveryPathComesBackFromTheWrittenFile) {
  static const char* const kPrograms[] = {
      "/usr/bin/korvel",
      "/opt/My Apps/korvel",
      "/home/a \"quoted\" dir/korvel",
      "/tmp/$HOME/${USER}/korvel",
      "/tmp/`id`/$(id)/korvel",
      "/tmp/back\\slash/\\\\double/korvel\\",
      "/tmp/100%/%u/%%/%/korvel",
      "/tmp/naïve — 日本語/korvel",
      "/tmp/it's; a | (test) & <x> ~ * ? #/korvel",
      "/tmp/line\nbreak\tand\rreturn/korvel",
      "/tmp/\\\"$`%\\s\\n/korvel",
      "/tmp/ leading and trailing /korvel ",
      "/tmp/=Exec=/[Desktop Entry]/korvel",
  };
  for (const char* program : kPrograms) {
    SCOPED_TRACE(program);
    std::string value = autostart_exec_value(program);
    EXPECT_EQ(value.find_first_of("\n\r"), std::string::npos) << value;
    EXPECT_EQ(parse_exec_argv(value), (Argv{program, "--autostarted"})) << value;
    std::string try_exec = autostart_try_exec_value(program);
    EXPECT_EQ(try_exec.find_first_of("\n\r"), std::string::npos) << try_exec;
    std::string file = autostart_desktop_entry(value, try_exec, std::nullopt);
    EXPECT_EQ(desktop_entry_exec(file), value) << file;
    EXPECT_EQ(desktop_entry_value(file, "TryExec"), try_exec) << file;
    // A desktop's launcher runs the same program, and looks for the same file.
    const auto launch = test::glib_launch(file);
    EXPECT_EQ(launch.argv, (Argv{program, "--autostarted"})) << file;
    EXPECT_EQ(launch.try_exec, program) << file;
  }
}

// TryExec holds a bare path, not a command line, so it gets the string escapes but no quotes, and
// a percent sign stays single. Leading spaces become \s because blanks after the equals sign are
// dropped on reading.
TEST(AutostartExec, TryExecIsThePathAsADesktopEntryStringStoresIt) {
  static const struct {
    const char* program;
    const char* value;
  } kCases[] = {
      {"/usr/bin/korvel", "/usr/bin/korvel"},
      {"/opt/My Korvel/100%/korvel", "/opt/My Korvel/100%/korvel"},
      {"/tmp/back\\slash/korvel", "/tmp/back\\\\slash/korvel"},
      {"/tmp/line\nbreak\tand\rreturn", "/tmp/line\\nbreak\\tand\\rreturn"},
      {"  relative", "\\s\\srelative"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(autostart_try_exec_value(c.program), c.value) << c.program;
  }
}

// Two steps stack up here. For /a$b, quoting gives "/a\$b", and storing that as a string value
// doubles the backslash to "/a\\$b". A newline is touched by the second step only and becomes \n,
// while a percent sign is doubled because a single one would start a field code.
TEST(AutostartExec, QuotesAsDesktopEntriesExpect) {
  static const struct {
    const char* program;
    const char* value;
  } kCases[] = {
      {"/opt/Korvel/korvel", R"("/opt/Korvel/korvel" --autostarted)"},
      {"/opt/My Apps/korvel", R"("/opt/My Apps/korvel" --autostarted)"},
      // Quoting escapes the backslash once; the string value escapes both again.
      {"/a\\b", R"("/a\\\\b" --autostarted)"},
      {"/a$b`c\"d", R"("/a\\$b\\`c\\"d" --autostarted)"},
      {"/a%b", R"("/a%%b" --autostarted)"},
      {"/a\nb", R"("/a\nb" --autostarted)"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(autostart_exec_value(c.program), c.value) << c.program;
  }
}

// Parsing undoes the steps in reverse: string escapes first, then splitting and quotes. So
// korvel\sx becomes two arguments, while the same text in quotes stays one. "a\\qb" passes the
// first step as "a\qb" and is refused in the second, since \q is no escape inside quotes; korvel\q
// already fails in the first. A refusal is nullopt, never a partial list.
TEST(AutostartExec, ParsesAsALauncherWouldOrRefuses) {
  static const struct {
    const char* value;
    std::optional<Argv> argv;
  } kCases[] = {
      {"korvel --autostarted", Argv{"korvel", "--autostarted"}},
      {"  korvel   a  ", Argv{"korvel", "a"}},
      {R"("" x)", Argv{"", "x"}},
      {R"(a"b c"d)", Argv{"ab cd"}},
      {R"(korvel\sx)", Argv{"korvel", "x"}},
      {R"("korvel\sx")", Argv{"korvel x"}},
      {"100%%", Argv{"100%"}},
      {R"("unclosed)", std::nullopt},
      {"korvel %U", std::nullopt},
      {"korvel %", std::nullopt},
      {R"(a$b)", std::nullopt},
      {R"(it's)", std::nullopt},
      {R"("a$b")", std::nullopt},
      {R"("a\\qb")", std::nullopt},
      {R"(korvel\q)", std::nullopt},
      {"korvel\\", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(parse_exec_argv(c.value), c.argv) << c.value;
  }
}

// A key counts only inside its group, and when the group appears twice the last Exec wins.
// Exec[de] is a different key. Blanks around the equals sign and the carriage return are dropped,
// but a blank at the end of the value stays.
TEST(AutostartExec, ReadsExecOfTheDesktopEntryGroupOnly) {
  static const struct {
    const char* content;
    std::optional<std::string> exec;
  } kCases[] = {
      {"[Desktop Entry]\nName=K\nExec=a b\n", "a b"},
      {"# Exec=comment\n[Desktop Entry]\r\nExec = \"x\" y \r\n", "\"x\" y "},
      {"[Desktop Action new]\nExec=other\n[Desktop Entry]\nExec=mine\n", "mine"},
      {"[Desktop Entry]\nExec=first\n[Other]\nExec=x\n[Desktop Entry]\nExec=last\n", "last"},
      {"Exec=before any group\n[Desktop Entry]\nName=K\n", std::nullopt},
      {"[Desktop Entry]\nExec[de]=lokal\nTryExec=t\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(desktop_entry_exec(c.content), c.exec) << c.content;
  }
}

class RegisterAutostart : public ::testing::Test {
 protected:
  // Sends the log to the private data directory, where the tests read it through dirs.log().
  void SetUp() override { dirs.use(); }

  std::string entry() const { return read_text(desktop_file); }
  // As a desktop's launcher would run it, not as our own reader reads it.
  std::optional<Argv> written_argv() const { return test::glib_launch(entry()).argv; }

  // Has to be declared before the two paths, because their initialisers read dirs.home and members
  // are built in declaration order.
  test::TestDirs dirs;
  std::filesystem::path autostart_dir = dirs.home / ".config" / "autostart";
  std::filesystem::path desktop_file = autostart_dir / "korvel.desktop";
};

TEST_F(RegisterAutostart, WritesOnceAndLeavesAnEqualEntryAlone) {
  register_autostart_in("/opt/My Korvel/korvel", desktop_file);
  EXPECT_EQ(written_argv(), (Argv{"/opt/My Korvel/korvel", "--autostarted"}));
  // The newlines on both sides make the search match a whole line, so a longer path or another key
  // ending in the same text does not pass.
  EXPECT_NE(entry().find("\nTryExec=/opt/My Korvel/korvel\n"), std::string::npos) << entry();
  EXPECT_NE(entry().find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos);
  EXPECT_EQ(count(dirs.log(), kRegistered), 1);

  // A rewrite would drop the user's note.
  write_text(desktop_file, entry() + "# a note of the user\n");
  // With the same program the entry already says what is wanted, so neither the file nor the log
  // count may change.
  register_autostart_in("/opt/My Korvel/korvel", desktop_file);
  EXPECT_NE(entry().find("# a note of the user"), std::string::npos);
  EXPECT_EQ(count(dirs.log(), kRegistered), 1);
}

TEST_F(RegisterAutostart, MovedProgramRewritesKeepingTheUsersChoices) {
  std::filesystem::create_directories(autostart_dir);
  write_text(desktop_file,
             "[Desktop Entry]\nName=Mine\nExec=\"/old place/korvel\" --autostarted\n"
             "Hidden=true\nX-GNOME-Autostart-enabled=false\nX-Other=dropped\n");
  register_autostart_in("/new place/korvel", desktop_file);
  EXPECT_EQ(written_argv(), (Argv{"/new place/korvel", "--autostarted"}));
  std::string content = entry();
  EXPECT_NE(content.find("\nHidden=true\n"), std::string::npos) << content;
  EXPECT_NE(content.find("\nX-GNOME-Autostart-enabled=false\n"), std::string::npos) << content;
  EXPECT_EQ(content.find("X-Other"), std::string::npos) << content;
  // The user's false must replace the default true, not stand beside it as a second line.
  EXPECT_EQ(count(content, "X-GNOME-Autostart-enabled="), 1);
  EXPECT_EQ(count(dirs.log(), kRegistered), 1);
}

TEST_F(RegisterAutostart, GivesTryExecToAnEntryWrittenWithoutIt) {
  // As an earlier Korvel wrote it: the session would run a removed program.
  std::filesystem::create_directories(autostart_dir);
  // Exec already names the right program here, so the missing TryExec alone has to cause the
  // rewrite.
  write_text(desktop_file, "[Desktop Entry]\nExec=\"/opt/korvel\" --autostarted\nHidden=true\n");
  register_autostart_in("/opt/korvel", desktop_file);
  EXPECT_NE(entry().find("\nTryExec=/opt/korvel\n"), std::string::npos) << entry();
  EXPECT_NE(entry().find("\nHidden=true\n"), std::string::npos) << entry();
  EXPECT_EQ(count(dirs.log(), kRegistered), 1);
}

TEST_F(RegisterAutostart, RewritesAnEntryThatDiffersInCaseOnly) {
  std::filesystem::create_directories(autostart_dir);
  // Only the capital A differs. Arguments are case-sensitive, so the comparison with the wanted
  // entry has to be exact.
  write_text(desktop_file, "[Desktop Entry]\nExec=\"/opt/korvel\" --Autostarted\n");
  register_autostart_in("/opt/korvel", desktop_file);
  EXPECT_EQ(written_argv(), (Argv{"/opt/korvel", "--autostarted"}));
  EXPECT_EQ(count(dirs.log(), kRegistered), 1);
}

// A desktop entry holds UTF-8 text and its session runs the bytes it finds:
// a program whose name is not UTF-8 cannot be named there, so the entry
// already there (another copy's) is left alone, and the log says why.
TEST_F(RegisterAutostart, ProgramWhoseNameIsNotUtf8IsNotRegistered) {
  register_autostart_in("/opt/korvel", desktop_file);
  const std::string before = entry();
  register_autostart_in("/opt/caf\xE9/korvel", desktop_file);
  EXPECT_EQ(entry(), before);
  EXPECT_EQ(count(dirs.log(), "not registering Korvel to start at login: /opt/caf\xEF\xBF\xBD/korvel "
                              "is not UTF-8, which a desktop entry cannot hold"),
            1)
      << dirs.log();
  EXPECT_EQ(count(dirs.log(), kRegistered), 1);
}

TEST_F(RegisterAutostart, DirectoryThatCannotBeCreatedIsSilent) {
  std::filesystem::create_directories(autostart_dir.parent_path());
  // A plain file where the directory should be makes creating it fail even for root, whom
  // permissions would not stop. Unlike a failed write, this leaves no log line.
  write_text(autostart_dir, "not a directory");
  register_autostart_in("/opt/korvel", desktop_file);
  EXPECT_EQ(read_text(autostart_dir), "not a directory");
  EXPECT_EQ(dirs.log(), "");
}

TEST_F(RegisterAutostart, FailedWriteIsLoggedWithTheOsError) {
  // A directory at the entry's own path lets the parent exist while writing the file fails with
  // EISDIR, for root as well.
  std::filesystem::create_directories(desktop_file / "occupied");
  register_autostart_in("/opt/korvel", desktop_file);
  // The C library's text for the error, then its number.
  const std::string expected =
      "could not register autostart: " + std::string(std::strerror(EISDIR)) + " (os error " +
      std::to_string(EISDIR) + ")\n";
  EXPECT_NE(dirs.log().find(expected), std::string::npos) << dirs.log();
  EXPECT_EQ(count(dirs.log(), kRegistered), 0);
}

TEST_F(RegisterAutostart, RegistersWithoutADataDirectory) {
  // Empty paths leave no data directory and so no log in it; the entry itself is the only evidence
  // to check.
  set_app_paths_for_testing({});
  register_autostart_in("/opt/korvel", desktop_file);
  EXPECT_EQ(written_argv(), (Argv{"/opt/korvel", "--autostarted"}));
}

TEST_F(RegisterAutostart, EntryPointUsesTheConfigHomeAndThisExecutable) {
  // Which file runs this test, as the kernel says, not as the code under test does.
  char link[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", link, sizeof link);
  ASSERT_GT(length, 0) << std::strerror(errno);
  const std::filesystem::path program(std::string(link, static_cast<std::size_t>(length)));
  // Where the build tree lives decides whether this executable may be
  // registered: nobody else may change it, by the path it was started from
  // nor by the one its links lead to.
  std::error_code ignored;
  const bool safe = closed_to_others(program, {::getuid(), 0}) &&
                    closed_to_others(std::filesystem::canonical(program, ignored), {::getuid(), 0});
  static const struct {
    const char* config_home;  // relative to the test root; "" for a relative value
    const char* expected_dir;
  } kCases[] = {
      {"xdg-config", "xdg-config/autostart"},
      {"", "home/.config/autostart"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.config_home);
    std::string value = *c.config_home ? (dirs.root / c.config_home).string() : "relative/config";
    ::setenv("XDG_CONFIG_HOME", value.c_str(), 1);
    register_autostart();
    const std::string written = read_text(dirs.root / c.expected_dir / "korvel.desktop");
    if (!safe) {
      EXPECT_FALSE(desktop_entry_exec(written));
      continue;
    }
    EXPECT_EQ(test::glib_launch(written).argv, (Argv{program.string(), "--autostarted"}));
  }
}

// A private directory under a root-owned one that no one else may write to,
// the only kind of place a test can offer as safe; none unless running as
// root (as CI does), since every temporary directory is shared.
class SafePlace {
 public:
  // Never fails: without root or a suitable base directory, `dir` stays empty, and callers must
  // check that and skip before using it.
  SafePlace() {
    if (::getuid() != 0) return;
    for (const char* base : {"/var/lib", "/opt", "/srv", "/usr/local"}) {
      std::error_code error;
      // Links along the way would make the place another one than it says.
      if (std::filesystem::canonical(base, error) != base || !closed_to_others(base, {0})) continue;
      std::string pattern = std::string(base) + "/korvel-test-XXXXXX";
      // mkdtemp creates the directory with mode 0700 for the calling user, here root, so the path
      // stays closed to others down to it.
      if (::mkdtemp(pattern.data()) != nullptr) {
        dir = pattern;
        return;
      }
    }
  }
  ~SafePlace() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  // The destructor deletes the tree, so a copy going out of scope would remove it from under the
  // other object.
  SafePlace(const SafePlace&) = delete;
  SafePlace& operator=(const SafePlace&) = delete;

  std::filesystem::path dir;
};

// The modes are set with chmod afterwards because the umask would strip write bits such as those
// of 0777 at creation. Only `dir` itself gets `dir_mode`; parents created on the way keep the
// default.
std::filesystem::path make_program(const std::filesystem::path& dir, mode_t dir_mode,
                                   mode_t program_mode = 0755) {
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), dir_mode);
  auto program = dir / "korvel";
  write_text(program, "#!/bin/sh\n");
  ::chmod(program.c_str(), program_mode);
  return program;
}

TEST(AutostartSafety, FindsTheFirstEntryAnotherUserCouldChange) {
  SafePlace place;
  if (place.dir.empty())
    KORVEL_SKIP_NEEDING_ROOT("needs root and a root-owned directory to work in");
  const auto& base = place.dir;
  using enum platform::UnsafeReason;
  static const struct {
    const char* dir;  // under the safe place
    mode_t dir_mode;
    mode_t program_mode;
    std::optional<platform::UnsafeReason> reason;
    bool at_program;  // the program itself is the entry named, else its directory
  } kCases[] = {
      {"private", 0700, 0755, std::nullopt, false},
      {"shared-read", 0755, 0555, std::nullopt, false},
      {"world", 0777, 0755, kOthersMayWrite, false},
      {"sticky", 01777, 0755, kOthersMayWrite, false},
      {"group", 0775, 0755, kOthersMayWrite, false},
      {"program-world", 0755, 0757, kOthersMayWrite, true},
      {"program-group", 0755, 0775, kOthersMayWrite, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dir);
    auto program = make_program(base / c.dir / "bin", 0755, c.program_mode);
    ::chmod((base / c.dir).c_str(), c.dir_mode);
    auto unsafe = platform::first_unsafe_entry(program);
    ASSERT_EQ(unsafe.has_value(), c.reason.has_value());
    if (!unsafe) continue;
    EXPECT_EQ(unsafe->reason, *c.reason);
    EXPECT_EQ(unsafe->entry, c.at_program ? program : base / c.dir);
  }

  auto foreign = make_program(base / "foreign", 0755);
  ASSERT_EQ(::chown((base / "foreign").c_str(), 65534, 65534), 0);
  auto unsafe = platform::first_unsafe_entry(foreign);
  ASSERT_TRUE(unsafe);
  EXPECT_EQ(unsafe->reason, kOtherOwner);
  EXPECT_EQ(unsafe->entry, base / "foreign");

  // A link in a safe place to a program in an open one is as unsafe as the target.
  auto target = make_program(base / "open-target", 0777);
  std::filesystem::create_directories(base / "links");
  std::filesystem::create_symlink(target, base / "links" / "korvel");
  unsafe = platform::first_unsafe_entry(base / "links" / "korvel");
  ASSERT_TRUE(unsafe);
  EXPECT_EQ(unsafe->entry, base / "open-target");

  unsafe = platform::first_unsafe_entry(base / "missing" / "korvel");
  ASSERT_TRUE(unsafe);
  EXPECT_EQ(unsafe->reason, kCannotInspect);
}

TEST_F(RegisterAutostart, ProgramUnderAWorldWritableDirectoryIsNotRegistered) {
  // Any user may put a program at this path once the directory is cleaned.
  auto program = make_program(dirs.root / "unpacked", 01777);
  std::filesystem::create_directories(autostart_dir);
  const std::string old = "[Desktop Entry]\nExec=\"/opt/korvel\" --autostarted\nHidden=true\n";
  write_text(desktop_file, old);
  register_autostart_if_safe(program, desktop_file);
  // The old entry names a different program and would normally be rewritten, so an unchanged file
  // shows that the refusal comes before any write.
  EXPECT_EQ(entry(), old);
  EXPECT_EQ(count(dirs.log(), "not registering Korvel to start at login: "), 1) << dirs.log();
  // Only the reason is checked, not the entry: the temporary directory above the test root is
  // usually open to everyone too and may be the one named.
  EXPECT_NE(dirs.log().find(" can be changed by other users"), std::string::npos) << dirs.log();
  EXPECT_EQ(count(dirs.log(), kRegistered), 0);
}

TEST_F(RegisterAutostart, ProgramInASafePlaceIsRegistered) {
  SafePlace place;
  if (place.dir.empty())
    KORVEL_SKIP_NEEDING_ROOT("needs root and a root-owned directory to work in");
  auto program = make_program(place.dir / "lib" / "korvel", 0755);
  register_autostart_if_safe(program, desktop_file);
  EXPECT_EQ(written_argv(), (Argv{program.string(), "--autostarted"}));
  EXPECT_EQ(count(dirs.log(), kRegistered), 1);
  EXPECT_EQ(count(dirs.log(), "not registering"), 0);
}

}  // namespace
}  // namespace korvel
