// The Run entry: the rules against a scratch key under HKEY_CURRENT_USER,
// and once against the real Run key of the run's throwaway Wine prefix.
#include "shell/autostart.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "shell/autostart_win32.h"
#include "supervisor/app_paths.h"
#include "support.h"

namespace korvel {
namespace {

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

// The value this test program would be registered with, from Windows' own
// name for the running executable.
std::wstring run_command() {
  wchar_t module[MAX_PATH];
  // A name that does not fit is cut off and reported with a length of MAX_PATH, so the check for a
  // smaller length rules out a truncated path.
  const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  EXPECT_GT(length, 0u);
  EXPECT_LT(length, static_cast<DWORD>(MAX_PATH));
  return L"\"" + std::wstring(module, length) + L"\" --autostarted";
}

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
    // The temporary directory's own name ends the key path, so each test works under a key of its
    // own and not under the real Run key.
    subkey_ = L"Software\\KorvelTest\\" + dir_.path().filename().native();
    RegCreateKeyExW(HKEY_CURRENT_USER, subkey_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &key_, nullptr);
    AppPaths paths;
    paths.data_dir = dir_.path();
    set_app_paths_for_testing(paths);
    // Worked out without autostart_command, so the expected text does not depend on the function
    // that builds the registered one.
    command_ = run_command();
  }
  // The handle is closed first, because a registry key deleted while open lingers until its last
  // handle is gone.
  ~AutostartTest() override {
    RegCloseKey(key_);
    RegDeleteTreeW(HKEY_CURRENT_USER, subkey_.c_str());
  }

  // Stores exactly the bytes given and adds no terminator, so that the table can hold unterminated
  // and padded strings.
  void set(DWORD type, const std::vector<BYTE>& data) {
    RegSetValueExW(key_, L"Korvel", 0, type, data.data(), static_cast<DWORD>(data.size()));
  }
  // Asks twice: once without a buffer to learn the type and size, then again to fetch the bytes.
  // An absent value gives nullopt, which is distinct from an empty one.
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
  void run() { register_autostart_in(test::utf8(subkey_)); }
  std::string log() { return test::read_text(dir_.path() / "daemon.log"); }

  TempDir dir_;
  test::SupervisionScope scope_;
  std::wstring subkey_;
  HKEY key_ = nullptr;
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
  // Opens the key if it exists already. A failure ends the test here, before anything has been
  // changed.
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
  // The old value is saved and then removed, so the first registration has to write, whatever was
  // there before.
  const auto before = read();
  RegDeleteValueW(run, L"Korvel");

  const std::wstring expected = run_command();

  register_autostart();
  const auto written = read();
  register_autostart();
  const std::string log = test::read_text(dir.path() / "daemon.log");

  // Restoring comes before the checks, which work on copies taken earlier. Deleting first also
  // covers the case where there was no value to put back.
  RegDeleteValueW(run, L"Korvel");
  if (before) {
    RegSetValueExW(run, L"Korvel", 0, before->type, before->data.data(),
                   static_cast<DWORD>(before->data.size()));
  }
  RegCloseKey(run);

  EXPECT_EQ(written, (RawValue{REG_SZ, utf16_bytes(expected, 1)}));
  // Written by the first start only: the second found it in place.
  EXPECT_EQ(test::count(log, kRegistered), 1) << log;
}

}  // namespace
}  // namespace korvel
