// Where the daemon and the data directory are found on Windows: the
// install-relative rule with its letter-case-blind comparison, the known
// folder, LOCALAPPDATA and the profile fall-backs, and \\?\ prefixes.
#include "supervisor/app_paths.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/files.h"
#include "platform/path_rules.h"
#include "support.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Both files are empty, as the path lookup needs only their names to be there; nothing in these
// tests starts them.
void install_daemon_in(const fs::path& dir) {
  fs::create_directories(dir);
  test::write_text(dir / "node.exe", "");
  test::write_text(dir / "daemon.mjs", "");
}

// Works on one UTF-16 unit at a time, so the length never changes. It serves to spell the test
// root in capitals for the letter-case row of the table.
std::wstring upper(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(towupper(c));
  return text;
}

// Points FOLDERID_LocalAppData at a folder that does not exist, which makes
// the known-folder lookup fail, until dropped.
class BrokenLocalAppData {
 public:
  // The old value is read before the new one is written, since the destructor has nothing else to
  // restore from.
  BrokenLocalAppData() {
    RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                    nullptr);
    // Counts bytes, not characters: on entry the capacity of previous_ (1024 units, 2048 bytes),
    // on success the size of the stored value.
    DWORD size = sizeof previous_;
    had_value_ = RegQueryValueExW(key_, L"Local AppData", nullptr, &type_,
                                  reinterpret_cast<BYTE*>(previous_), &size) == ERROR_SUCCESS;
    previous_size_ = size;
    // An array rather than a pointer, so that sizeof yields the whole text with its terminator: 30
    // units, 60 bytes.
    const wchar_t missing[] = L"C:\\korvel-test-no-such-folder";
    RegSetValueExW(key_, L"Local AppData", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(missing),
                   sizeof missing);
  }
  // A value that was there returns with its own type and byte count. One that was absent is
  // deleted again, so that no setting is left behind.
  ~BrokenLocalAppData() {
    if (had_value_) {
      RegSetValueExW(key_, L"Local AppData", 0, type_, reinterpret_cast<const BYTE*>(previous_),
                     previous_size_);
    } else {
      RegDeleteValueW(key_, L"Local AppData");
    }
    RegCloseKey(key_);
  }

 private:
  static constexpr const wchar_t* kKey =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  // Members are constructed before the constructor's body and destroyed after the destructor's, so
  // the lock is held from before the value is changed until after it is restored.
  test::KnownFolderLock lock_;
  HKEY key_ = nullptr;
  DWORD type_ = REG_EXPAND_SZ;
  wchar_t previous_[1024] = {};
  DWORD previous_size_ = 0;
  bool had_value_ = false;
};

// The bytes are UTF-8: \xC3\x9C (capital U with diaeresis) becomes \xC3\xBC, and the Greek and
// Cyrillic capitals change likewise. Lowering ASCII alone would leave all of these as they were.
TEST(PathRules, FoldingLowersAllOfUnicode) {
  EXPECT_EQ(platform::fold_path_text("C:\\Users\\\xC3\x9CLRICH\\\xCE\x91\xCE\x92\\\xD0\x96"),
            "c:\\users\\\xC3\xBClrich\\\xCE\xB1\xCE\xB2\\\xD0\xB6");
  EXPECT_EQ(platform::fold_path_text(""), "");
}

TEST(PathRules, InstallRelativeDataDirectory) {
  TempDir t;
  const fs::path root = t.path();
  install_daemon_in(root / "Users" / "user1" / "apps" / "Korvel" / "daemon");
  install_daemon_in(root / "Users" / "user12" / "apps" / "Korvel" / "daemon");
  install_daemon_in(root / "Users" / "user1" / "Korvel" / "daemon");
  install_daemon_in(root / "Users" / "Korvel" / "daemon");
  install_daemon_in(root / "Users" / L"\u00fclrich" / "apps" / "Korvel" / "daemon");

  // Taken before the known folder is read and kept to the end of the test, so the expected
  // fallback and the lookups in the loop fall under the same lock.
  test::KnownFolderLock lock;
  const auto known = test::known_local_app_data();
  ASSERT_TRUE(known.has_value());
  const fs::path fallback = *known / "Loomstead";
  const std::wstring r = root.native();
  const std::wstring drive = r.substr(0, 3);  // "C:\"
  // The known folder comes before the variable.
  ScopedEnv local(L"LOCALAPPDATA", L"D:\\Local");

  static const struct Case {
    std::wstring home;  // USERPROFILE, "<root>" standing for the test directory
    const wchar_t* install;
    const wchar_t* expected;  // below <root>; nullptr: the next rule's answer
  } cases[] = {
      {L"<root>\\Users\\user1", L"Users\\user1\\apps\\Korvel", L"Users\\user1\\apps\\Loomstead"},
      // A neighbour whose name merely begins with the home's name.
      {L"<root>\\Users\\user1", L"Users\\user12\\apps\\Korvel", nullptr},
      {L"<root>\\Users\\user1\\", L"Users\\user1\\apps\\Korvel", L"Users\\user1\\apps\\Loomstead"},
      {L"<root>\\Users\\user1\\\\\\", L"Users\\user1\\apps\\Korvel",
       L"Users\\user1\\apps\\Loomstead"},
      {L"<ROOT>\\USERS\\USER1", L"Users\\user1\\apps\\Korvel", L"Users\\user1\\apps\\Loomstead"},
      {L"<root>\\Users\\\u00dcLRICH", L"Users\\\u00fclrich\\apps\\Korvel",
       L"Users\\\u00fclrich\\apps\\Loomstead"},
      // The candidate may be the home itself.
      {L"<root>\\Users\\user1\\Loomstead", L"Users\\user1\\Korvel", L"Users\\user1\\Loomstead"},
      {L"<root>\\Users\\user1", L"Users\\user1\\Korvel", L"Users\\user1\\Loomstead"},
      {L"<root>\\Users\\user1", L"Users\\Korvel", nullptr},
      // A home at the root of the drive holds everything on that drive.
      {L"<drive>", L"Users\\user12\\apps\\Korvel", L"Users\\user12\\apps\\Loomstead"},
      {L"Q:\\", L"Users\\user12\\apps\\Korvel", nullptr},
  };
  for (const auto& c : cases) {
    std::wstring home = c.home;
    if (home.rfind(L"<root>", 0) == 0) home = r + home.substr(6);
    if (home.rfind(L"<ROOT>", 0) == 0) home = upper(r) + home.substr(6);
    if (home == L"<drive>") home = drive;
    // Declared inside the loop, so each row's profile is dropped before the next row sets its own.
    ScopedEnv profile(L"USERPROFILE", home);
    AppPaths paths = resolve_app_paths_from(root / c.install);
    ASSERT_TRUE(paths.daemon_dir.has_value());
    // Compares the native text because comparing fs::path objects goes element by element and
    // would overlook a different separator.
    EXPECT_EQ(paths.daemon_dir->native(), (root / c.install / "daemon").native());
    const fs::path expected = c.expected ? root / c.expected : fallback;
    // A missing data directory turns into an empty path here, which fails the comparison with a
    // readable message.
    EXPECT_EQ(paths.data_dir.value_or("").native(), expected.native())
        << "home " << test::utf8(home) << ", install " << test::utf8(c.install);
  }
}

TEST(PathRules, FallbacksWhenTheKnownFolderFails) {
  TempDir t;
  // This home folder is never created, so the last step below also shows that the answer is put
  // together without the folder existing.
  ScopedEnv profile(L"USERPROFILE", (t.path() / "home").native());
  BrokenLocalAppData broken;
  // Checks the setup: if the known folder still answered, the steps below would not reach the
  // variable or the profile.
  ASSERT_FALSE(test::known_local_app_data().has_value());
  {
    ScopedEnv local(L"LOCALAPPDATA", L"D:\\Local");
    // Without a resource directory there is no install-relative candidate, which leaves only the
    // fall-backs to decide.
    EXPECT_EQ(resolve_app_paths_from(std::nullopt).data_dir->native(), L"D:\\Local\\Loomstead");
  }
  {
    // Set but empty: the relative path Loomstead.
    ScopedEnv local(L"LOCALAPPDATA", L"");
    EXPECT_EQ(resolve_app_paths_from(std::nullopt).data_dir->native(), L"Loomstead");
  }
  {
    // Unset, unlike the empty value above, moves on to the next rule: AppData\Local below the
    // profile.
    ScopedEnv local(L"LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(resolve_app_paths_from(std::nullopt).data_dir->native(),
              (t.path() / "home" / "AppData" / "Local" / "Loomstead").native());
  }
}

TEST(PathRules, HomeDirectory) {
  {
    ScopedEnv profile(L"USERPROFILE", L"C:\\Users\\someone");
    EXPECT_EQ(home_dir()->native(), L"C:\\Users\\someone");
  }
  // Relative or drive-relative values are no home: the known folder answers.
  for (const wchar_t* value : {L"Users\\someone", L"C:Users", L"\\Users\\someone", L""}) {
    // "C:Users" names a drive but depends on that drive's current directory, and "\Users\someone"
    // lacks the drive; neither is absolute.
    ScopedEnv profile(L"USERPROFILE", std::wstring(value));
    EXPECT_EQ(home_dir(), test::known_profile()) << test::utf8(value);
  }
  ScopedEnv unset(L"USERPROFILE", std::nullopt);
  EXPECT_EQ(home_dir(), test::known_profile());
}

TEST(PathRules, VerbatimPrefix) {
  static const struct {
    std::wstring path;
    std::wstring stripped;
  } cases[] = {
      {L"\\\\?\\C:\\Program Files\\Korvel\\daemon", L"C:\\Program Files\\Korvel\\daemon"},
      {L"\\\\?\\UNC\\server\\share\\Korvel", L"UNC\\server\\share\\Korvel"},
      {L"C:\\Korvel", L"C:\\Korvel"},
      {L"\\\\.\\C:\\Korvel", L"\\\\.\\C:\\Korvel"},
      {L"\\\\server\\share", L"\\\\server\\share"},
      // Not valid Unicode: left alone.
      {std::wstring(L"\\\\?\\C:\\") + wchar_t(0xD800),
       std::wstring(L"\\\\?\\C:\\") + wchar_t(0xD800)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_verbatim_prefix(c.path).native(), c.stripped) << test::utf8(c.path);
  }

  // The daemon directory found through a verbatim resource path loses the prefix.
  TempDir t;
  install_daemon_in(t.path() / "Korvel" / "daemon");
  // The prefix is joined as text, because the / operator would discard it when the right-hand path
  // is absolute.
  AppPaths paths = resolve_app_paths_from(fs::path(L"\\\\?\\" + (t.path() / "Korvel").native()));
  ASSERT_TRUE(paths.daemon_dir.has_value());
  EXPECT_EQ(paths.daemon_dir->native(), (t.path() / "Korvel" / "daemon").native());
}

}  // namespace
}  // namespace korvel
