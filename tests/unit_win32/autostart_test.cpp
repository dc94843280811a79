// The Run entry: the rules against a scratch key under HKEY_CURRENT_USER,
// and once against the real Run key of the run's throwaway Wine prefix; and
// which copies are safe to register, from security descriptors built here.
#include "shell/autostart.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "platform/ownership_win32.h"
#include "shell/autostart_win32.h"
#include "supervisor/app_paths.h"
#include "acl_support.h"
#include "support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::open_to_everyone;
using test::TempDir;

// Counting this line in daemon.log tells how often a value was written, which the registry value
// alone cannot show.
constexpr const char* kRegistered = "registered Korvel to start at login";

// Gives the bytes as the registry stores them, low byte first, with a chosen number of
// terminators: L"A" with one terminator is 41 00 00 00. Null characters inside the text are kept,
// which the multi-string rows rely on.
std::vector<BYTE> utf16_bytes(const std::wstring& text, std::size_t terminators) {
  std::vector<BYTE> bytes;
  for (wchar_t c : text + std::wstring(terminators, L'\0')) {
    bytes.push_back(static_cast<BYTE>(c & 0xFF));
    bytes.push_back(static_cast<BYTE>((c >> 8) & 0xFF));
  }
  return bytes;
}

// Windows' own name for the running executable.
std::wstring module_path() {
  wchar_t module[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  EXPECT_GT(length, 0u);
  EXPECT_LT(length, static_cast<DWORD>(MAX_PATH));
  return std::wstring(module, length);
}

// The value this test program would be registered with.
std::wstring run_command() { return L"\"" + module_path() + L"\" --autostarted"; }

// Equality covers the type and every byte. Two values holding the same text still differ if one is
// REG_EXPAND_SZ or lacks the terminator, so a needless rewrite shows up.
struct RawValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
  bool operator==(const RawValue&) const = default;
};

class AutostartTest : public ::testing::Test {
 protected:
  AutostartTest() : scope_(test::fast_timings()) {
    subkey_ = L"Software\\KorvelTest\\" + dir_.path().filename().native();
    RegCreateKeyExW(HKEY_CURRENT_USER, subkey_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &key_, nullptr);
    AppPaths paths;
    paths.data_dir = dir_.path();
    set_app_paths_for_testing(paths);
    // A copy in the test's own folder, which only this user may change: the
    // test program itself may live under a folder others may write to (a
    // build tree below /tmp shows as such under Wine), which is not
    // registered at all.
    program_ = dir_.path() / "Korvel" / "korvel.exe";
    fs::create_directories(program_.parent_path());
    test::write_text(program_, "MZ");
    command_ = L"\"" + program_.native() + L"\" --autostarted";
  }
  ~AutostartTest() override {
    RegCloseKey(key_);
    RegDeleteTreeW(HKEY_CURRENT_USER, subkey_.c_str());
  }

  // The registry stores exactly the bytes given: RegSetValueExW appends a
  // terminator of its own to a string whose last counted character is not
  // NUL when the character just past the count is, so the buffer carries a
  // known character there.
  void set(DWORD type, const std::vector<BYTE>& data) {
    std::vector<BYTE> padded = data;
    padded.insert(padded.end(), {'#', 0, '#', 0});
    RegSetValueExW(key_, L"Korvel", 0, type, padded.data(), static_cast<DWORD>(data.size()));
    ASSERT_EQ(get(), (RawValue{type, data}));
  }
  std::optional<RawValue> get() {
    RawValue value;
    DWORD size = 0;
    if (RegQueryValueExW(key_, L"Korvel", nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    value.data.resize(size);
    RegQueryValueExW(key_, L"Korvel", nullptr, &value.type, value.data.data(), &size);
    return value;
  }
  void run() { register_autostart_in(test::utf8(subkey_), program_); }
  std::string log() { return test::read_text(dir_.path() / "daemon.log"); }

  TempDir dir_;
  test::SupervisionScope scope_;
  std::wstring subkey_;
  HKEY key_ = nullptr;
  fs::path program_;
  std::wstring command_;
};

TEST_F(AutostartTest, CommandQuotesTheExecutable) {
  EXPECT_EQ(autostart_command(LR"(C:\Program Files\Korvel\korvel.exe)"),
            R"("C:\Program Files\Korvel\korvel.exe" --autostarted)");
  EXPECT_EQ(autostart_command(LR"(\\?\C:\Korvel\korvel.exe)"),
            R"("C:\Korvel\korvel.exe" --autostarted)");
  EXPECT_EQ(autostart_command(L"C:\\K\u00f6rvel\\korvel.exe"),
            "\"C:\\K\xC3\xB6rvel\\korvel.exe\" --autostarted");
}

// Each row puts one value in place, registers twice and checks both the value and the log. A
// string type whose text matches is left alone, even if it is expandable or a multi-string with
// that single entry. Other text, a difference in letter case or a non-string type leads to a
// rewrite.
TEST_F(AutostartTest, ExistingValueTable) {
  const std::wstring lower = [&] {
    std::wstring s = command_;
    for (auto& c : s) c = static_cast<wchar_t>(towlower(c));
    return s;
  }();
  // Comes to 1523 characters, or 3048 bytes with its terminator, well past the first read.
  const std::wstring long_other = L"\"C:\\" + std::wstring(1500, L'x') + L".exe\" --autostarted";
  const struct Case {
    const char* name;
    std::optional<RawValue> before;
    bool rewritten;
  } cases[] = {
      {"missing", std::nullopt, true},
      {"equal", RawValue{REG_SZ, utf16_bytes(command_, 1)}, false},
      {"equal without terminator", RawValue{REG_SZ, utf16_bytes(command_, 0)}, false},
      {"different", RawValue{REG_SZ, utf16_bytes(L"\"C:\\Old\\korvel.exe\" --autostarted", 1)},
       true},
      {"differs in letter case", RawValue{REG_SZ, utf16_bytes(lower, 1)}, true},
      {"expandable string, equal", RawValue{REG_EXPAND_SZ, utf16_bytes(command_, 1)}, false},
      {"multi-string holding it", RawValue{REG_MULTI_SZ, utf16_bytes(command_, 2)}, false},
      {"multi-string with more", RawValue{REG_MULTI_SZ, utf16_bytes(command_ + L'\0' + L"x", 2)},
       true},
      {"dword", RawValue{REG_DWORD, {1, 0, 0, 0}}, true},
      {"binary holding the text", RawValue{REG_BINARY, utf16_bytes(command_, 1)}, true},
      // Longer than the first 2048-byte read: only the loop that grows the
      // buffer sees that these are equal.
      {"equal, padded past 2048 bytes", RawValue{REG_SZ, utf16_bytes(command_, 1500)}, false},
      {"different, past 2048 bytes", RawValue{REG_SZ, utf16_bytes(long_other, 1)}, true},
  };
  // Whatever type stood there before, a rewrite leaves a plain REG_SZ with one terminator.
  const RawValue written{REG_SZ, utf16_bytes(command_, 1)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The value and the log are cleared for each row; otherwise an earlier row's result could
    // satisfy this one.
    RegDeleteValueW(key_, L"Korvel");
    if (c.before) set(c.before->type, c.before->data);
    test::write_text(dir_.path() / "daemon.log", "");
    run();
    // An accepted value must keep its original bytes and type. The unterminated string, for
    // instance, must still be unterminated afterwards.
    EXPECT_EQ(get(), c.rewritten ? written : c.before);
    EXPECT_EQ(test::count(log(), kRegistered), c.rewritten ? 1 : 0) << log();
    // The next start finds the value in place.
    run();
    // The log is not cleared between the two runs, so a second write would raise the count to 2,
    // or to 1 for an accepted value.
    EXPECT_EQ(test::count(log(), kRegistered), c.rewritten ? 1 : 0);
  }
}

TEST_F(AutostartTest, RegistersWithoutADataDirectory) {
  // Replaces the fixture's paths with empty ones. The value must still be written, though there is
  // no place for the log line.
  set_app_paths_for_testing({});
  run();
  EXPECT_EQ(get(), (RawValue{REG_SZ, utf16_bytes(command_, 1)}));
  EXPECT_EQ(log(), "");
}

// What register_autostart writes where Windows looks at login: the real
// per-user Run key, read back with the plain registry calls. Whatever value
// the prefix held before is put back afterwards.
TEST(RunKey, RegistersThisProgramUnderTheRealRunKey) {
  test::SupervisionScope scope(test::fast_timings());
  TempDir dir;
  AppPaths paths;
  paths.data_dir = dir.path();
  set_app_paths_for_testing(paths);

  HKEY run = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &run, nullptr),
            ERROR_SUCCESS);
  const auto read = [&]() -> std::optional<RawValue> {
    RawValue value;
    DWORD size = 0;
    if (RegQueryValueExW(run, L"Korvel", nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    value.data.resize(size);
    RegQueryValueExW(run, L"Korvel", nullptr, &value.type, value.data.data(), &size);
    return value;
  };
  const auto before = read();
  RegDeleteValueW(run, L"Korvel");

  const std::wstring expected = run_command();

  register_autostart();
  const auto written = read();
  register_autostart();
  const std::string log = test::read_text(dir.path() / "daemon.log");

  RegDeleteValueW(run, L"Korvel");
  if (before) {
    RegSetValueExW(run, L"Korvel", 0, before->type, before->data.data(),
                   static_cast<DWORD>(before->data.size()));
  }
  RegCloseKey(run);

  // Where this test program lives is the build's choice: a tree others may
  // change is refused at the real key too, and an entry there is never made.
  if (platform::first_unsafe_entry(module_path())) {
    EXPECT_EQ(written, std::nullopt);
    EXPECT_EQ(test::count(log, "not registering Korvel to start at login: "), 2) << log;
    EXPECT_EQ(test::count(log, kRegistered), 0) << log;
    return;
  }
  EXPECT_EQ(written, (RawValue{REG_SZ, utf16_bytes(expected, 1)}));
  // Written by the first start only: the second found it in place.
  EXPECT_EQ(test::count(log, kRegistered), 1) << log;
}

// A security descriptor made from its SDDL text, freed when dropped.
struct Descriptor {
  explicit Descriptor(const std::wstring& sddl) {
    EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        << test::utf8(sddl);
  }
  ~Descriptor() { LocalFree(descriptor); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
};

struct Sid {
  explicit Sid(const wchar_t* text) { EXPECT_TRUE(ConvertStringSidToSidW(text, &sid)); }
  ~Sid() { LocalFree(sid); }
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  PSID sid = nullptr;
};

std::wstring replace_all(std::wstring text, const std::wstring& from, const std::wstring& to) {
  for (auto at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What each owner and DACL lets others do, on the program or its folder and
// on a folder above. {me} and {other} stand for the user's and another
// user's SIDs.
TEST(CopySafety, SecurityDescriptorTable) {
  using platform::UnsafeReason;
  constexpr auto kSafe = std::nullopt;
  constexpr auto kWrite = UnsafeReason::kOthersMayWrite;
  constexpr auto kOwner = UnsafeReason::kOtherOwner;
  const std::wstring kMe = L"S-1-5-21-1-2-3-1000";
  const std::wstring kOther = L"S-1-5-21-1-2-3-1001";
  const std::wstring kTrusted = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;{me})";
  const struct Case {
    const char* name;
    std::wstring sddl;
    std::optional<UnsafeReason> program_or_folder;
    std::optional<UnsafeReason> folder_above;
  } cases[] = {
      {"the user's, SYSTEM's and Administrators' only", L"O:{me}" + kTrusted, kSafe, kSafe},
      {"users may read and run", L"O:{me}" + kTrusted + L"(A;OICI;0x1200a9;;;BU)", kSafe, kSafe},
      {"everyone has full control", L"O:{me}" + kTrusted + L"(A;;FA;;;WD)", kWrite, kWrite},
      {"another user may write", L"O:{me}" + kTrusted + L"(A;;FW;;;{other})", kWrite, kSafe},
      {"signed-in users have generic write", L"O:{me}" + kTrusted + L"(A;;GW;;;AU)", kWrite,
       kSafe},
      // A drive's root: signed-in users may create folders in it, and their
      // full control only passes down to what they create.
      {"a drive's root", L"O:SY" + kTrusted + L"(A;;0x4;;;AU)(A;OICIIO;SDGXGWGR;;;AU)", kWrite,
       kSafe},
      {"users may add files", L"O:{me}" + kTrusted + L"(A;;0x2;;;BU)", kWrite, kSafe},
      {"full control that only passes down", L"O:{me}" + kTrusted + L"(A;OICIIO;FA;;;BU)", kSafe,
       kSafe},
      {"users may delete it", L"O:{me}" + kTrusted + L"(A;;SD;;;BU)", kWrite, kWrite},
      {"users may delete what it holds", L"O:{me}" + kTrusted + L"(A;;0x40;;;BU)", kWrite, kWrite},
      {"users may change its permissions", L"O:{me}" + kTrusted + L"(A;;WD;;;BU)", kWrite, kWrite},
      {"users may take it over", L"O:{me}" + kTrusted + L"(A;;WO;;;BU)", kWrite, kWrite},
      {"generic all for another user", L"O:{me}" + kTrusted + L"(A;;GA;;;{other})", kWrite,
       kWrite},
      {"others denied", L"O:{me}" + kTrusted + L"(D;;FA;;;WD)", kSafe, kSafe},
      {"owned by Administrators", L"O:BA" + kTrusted, kSafe, kSafe},
      {"owned by SYSTEM", L"O:SY" + kTrusted, kSafe, kSafe},
      {"owned by the system's installer service",
       L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464" + kTrusted, kSafe,
       kSafe},
      {"owned by another user", L"O:{other}" + kTrusted, kOwner, kOwner},
      {"owned by the Users group", L"O:BU" + kTrusted, kOwner, kOwner},
      {"no DACL at all", L"O:{me}", kWrite, kWrite},
      {"an empty DACL", L"O:{me}D:P", kSafe, kSafe},
  };
  Sid me(kMe.c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Descriptor built(replace_all(replace_all(c.sddl, L"{me}", kMe), L"{other}", kOther));
    ASSERT_NE(built.descriptor, nullptr);
    EXPECT_EQ(platform::unsafe_reason(built.descriptor, me.sid,
                                      platform::EntryPlace::kProgramOrItsFolder),
              c.program_or_folder);
    EXPECT_EQ(platform::unsafe_reason(built.descriptor, me.sid, platform::EntryPlace::kFolderAbove),
              c.folder_above);
  }
}

// Which rule each entry on the way is judged by: the folders above by the
// one for folders above, the program and its own folder by the strict one.
// A folder that lets users add files, or a program another user may write,
// is unsafe only by the strict rule, so judged by the other it would pass.
TEST(CopySafety, ProgramAndItsFolderGetTheStrictRule) {
  const std::wstring kMe = L"S-1-5-21-1-2-3-1000";
  const std::wstring kTrusted = L"O:" + kMe + L"D:P(A;;FA;;;SY)(A;;FA;;;" + kMe + L")";
  const fs::path program = LR"(C:\Users\me\Apps\Korvel\korvel.exe)";
  const struct Case {
    const char* name;
    fs::path entry;
    std::wstring ace;
  } cases[] = {
      {"its folder lets users add files", program.parent_path(), L"(A;;0x2;;;BU)"},
      {"another user may write the program", program, L"(A;;FW;;;S-1-5-21-1-2-3-1001)"},
  };
  Sid me(kMe.c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Descriptor trusted(kTrusted);
    Descriptor open(kTrusted + c.ace);
    std::vector<std::pair<fs::path, platform::EntryPlace>> asked;
    const auto unsafe = platform::first_unsafe_entry(
        program, [&](const fs::path& entry, platform::EntryPlace place) {
          asked.emplace_back(entry, place);
          return platform::unsafe_reason(entry == c.entry ? open.descriptor : trusted.descriptor,
                                         me.sid, place);
        });
    ASSERT_TRUE(unsafe.has_value());
    EXPECT_EQ(unsafe->entry, c.entry);
    EXPECT_EQ(unsafe->reason, platform::UnsafeReason::kOthersMayWrite);
    for (const auto& [entry, place] : asked) {
      const bool own = entry == program || entry == program.parent_path();
      EXPECT_EQ(place, own ? platform::EntryPlace::kProgramOrItsFolder
                           : platform::EntryPlace::kFolderAbove)
          << entry.string();
    }
  }
}

// A DACL that is there but empty of entries grants nothing; one that is
// there but null grants everyone everything (Wine's SDDL reader does not make
// that one, so it is put together by hand).
TEST(CopySafety, NullDaclLetsEveryoneWrite) {
  Sid me(L"S-1-5-21-1-2-3-1000");
  SECURITY_DESCRIPTOR descriptor;
  ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
  ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, me.sid, FALSE));
  ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
  for (auto place : {platform::EntryPlace::kProgramOrItsFolder, platform::EntryPlace::kFolderAbove}) {
    EXPECT_EQ(platform::unsafe_reason(&descriptor, me.sid, place),
              platform::UnsafeReason::kOthersMayWrite);
  }
}

// Gives `trustee` (a SID's text) `rights` on `entry`, on top of what it has,
// for the entry alone.
void grant(const fs::path& entry, const wchar_t* trustee, DWORD rights) {
  PACL old_dacl = nullptr;
  PSECURITY_DESCRIPTOR held = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(entry.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &old_dacl, nullptr, &held),
            ERROR_SUCCESS);
  Sid sid(trustee);
  EXPLICIT_ACCESSW access{};
  access.grfAccessPermissions = rights;
  access.grfAccessMode = GRANT_ACCESS;
  access.grfInheritance = NO_INHERITANCE;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.ptstrName = static_cast<LPWSTR>(sid.sid);
  PACL new_dacl = nullptr;
  ASSERT_EQ(SetEntriesInAclW(1, &access, old_dacl, &new_dacl), ERROR_SUCCESS);
  std::wstring name = entry.native();
  DWORD error = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, new_dacl, nullptr);
  LocalFree(new_dacl);
  LocalFree(held);
  ASSERT_EQ(error, ERROR_SUCCESS);
}

// A copy whose own folder or program file others may write: no Run value,
// one line naming that entry. (Wine keeps of a file's DACL what Unix mode
// bits can hold, so here the other users are Everyone; the rule each entry
// is judged by is checked below, from descriptors built by hand.)
TEST_F(AutostartTest, ProgramOrItsFolderOthersMayWriteIsNotRegistered) {
  const struct Case {
    const char* name;
    bool on_the_folder;
    const wchar_t* trustee;
    DWORD rights;
  } cases[] = {
      {"everyone may add files to its folder", true, L"S-1-1-0", FILE_ADD_FILE},
      {"everyone may write the program", false, L"S-1-1-0", FILE_WRITE_DATA},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = dir_.path() / ("copy" + std::to_string(++n)) / "korvel.exe";
    fs::create_directories(copy.parent_path());
    test::write_text(copy, "MZ");
    const fs::path entry = c.on_the_folder ? copy.parent_path() : copy;
    grant(entry, c.trustee, c.rights);
    RegDeleteValueW(key_, L"Korvel");
    test::write_text(dir_.path() / "daemon.log", "");
    register_autostart_in(test::utf8(subkey_), copy);
    EXPECT_EQ(get(), std::nullopt);
    EXPECT_EQ(test::count(log(), "not registering Korvel to start at login: "), 1) << log();
    EXPECT_EQ(test::count(log(), "not registering Korvel to start at login: " +
                                     test::utf8(entry.native()) + " can be changed by other users"),
              1)
        << log();
  }
}

// A copy in a folder everyone may change: no Run value, one line naming the
// folder, and a value already there (another copy's) stays as it was.
TEST_F(AutostartTest, CopyOthersMayChangeIsNotRegistered) {
  const fs::path shared = dir_.path() / "shared";
  const fs::path copy = shared / "Korvel" / "korvel.exe";
  fs::create_directories(copy.parent_path());
  test::write_text(copy, "MZ");
  // A folder above the program's own: the walk goes all the way up, and the
  // line names the entry that lets others in.
  open_to_everyone(shared);
  const RawValue other{REG_SZ, utf16_bytes(L"\"C:\\Old\\korvel.exe\" --autostarted", 1)};
  for (const auto& before : {std::optional<RawValue>{}, std::optional<RawValue>{other}}) {
    RegDeleteValueW(key_, L"Korvel");
    if (before) set(before->type, before->data);
    test::write_text(dir_.path() / "daemon.log", "");
    register_autostart_in(test::utf8(subkey_), copy);
    EXPECT_EQ(get(), before);
    EXPECT_EQ(test::count(log(), "not registering Korvel to start at login: " +
                                     test::utf8(shared.native()) + " can be changed by other users"),
              1)
        << log();
    EXPECT_EQ(test::count(log(), kRegistered), 0);
  }
}

}  // namespace
}  // namespace korvel
