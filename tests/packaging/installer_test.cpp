// The Windows installer under Wine, as a user runs it: a silent install into
// the profile's local application data, the installed Korvel's first start,
// an install over the running Korvel, and a silent uninstall. The prefix is
// the test's own (tests/e2e_win32/wine_session.sh), so the profile is too.
#include <gtest/gtest.h>
#include <windows.h>
// windows.h first: the other system headers rely on its types.
#include <knownfolders.h>
#include <shlobj.h>


#include "real_install.h"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 120s;
constexpr const wchar_t* kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvel";
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

fs::path known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  fs::path result;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) result = path;
  CoTaskMemFree(path);
  return result;
}

// A text value under HKEY_CURRENT_USER, or nothing.
std::optional<std::wstring> user_value(const wchar_t* key, const wchar_t* name) {
  wchar_t data[2048];
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, data, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(data);
}

bool key_exists(const wchar_t* key) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
  RegCloseKey(handle);
  return true;
}

struct WindowSearch {
  DWORD pid;
  std::wstring text;
  HWND top = nullptr;
  HWND found = nullptr;
};

BOOL CALLBACK check_control(HWND control, LPARAM data) {
  auto* search = reinterpret_cast<WindowSearch*>(data);
  wchar_t buffer[512];
  const int length = GetWindowTextW(control, buffer, 512);
  if (IsWindowVisible(control) &&
      std::wstring(buffer, length).find(search->text) != std::wstring::npos) {
    search->found = search->top;
  }
  return search->found == nullptr;
}

BOOL CALLBACK check_window(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<WindowSearch*>(data);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != search->pid || !IsWindowVisible(window)) return TRUE;
  search->top = window;
  EnumChildWindows(window, check_control, data);
  return search->found == nullptr;
}

// A top-level window of process `pid` with a control anywhere inside it
// showing `text` (a wizard page or a message box), or nullptr.
HWND window_showing(DWORD pid, const std::wstring& text) {
  WindowSearch search{pid, text};
  EnumWindows(check_window, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest()
      : setup_(path_from_env(L"KORVEL_SETUP")),
        local_(known_folder(FOLDERID_LocalAppData)),
        install_dir_(local_ / "Korvel"),
        data_dir_(local_ / "Loomstead"),
        shortcut_(known_folder(FOLDERID_Programs) / "Korvel.lnk") {}

  ~InstallerTest() override {
    if (HANDLE daemon = open_daemon_process(data_dir_)) {
      TerminateProcess(daemon, 1);
      CloseHandle(daemon);
    }
  }

  // Runs the installer, or the uninstaller, to its end with `arguments`.
  std::optional<DWORD> run(const fs::path& program, const std::vector<std::wstring>& arguments) {
    auto started = start_program(program, arguments, logs_.path() / "setup-output.txt");
    if (!started) return std::nullopt;
    return started->wait(kLimit);
  }

  std::unique_ptr<Started> start_korvel() {
    return start_program(install_dir_ / "korvel.exe", {L"--autostarted"},
                         logs_.path() / "korvel-output.txt");
  }

  bool daemon_up() {
    return eventually([&] { return daemon_proves_itself(data_dir_); }, kLimit);
  }

  // Korvel installed silently on the test's port and running with its daemon
  // up; null, with the reason reported, when it gets no further.
  std::unique_ptr<Started> install_and_start_korvel() {
    fs::create_directories(data_dir_);
    write_text(data_dir_ / "config.json", "{\"port\": " + std::to_string(port_) + "}\n");
    if (run(setup_, {L"/S"}) != std::optional<DWORD>(0)) {
      ADD_FAILURE() << "the silent install did not succeed";
      return nullptr;
    }
    auto korvel = start_korvel();
    if (!korvel || !daemon_up()) {
      ADD_FAILURE() << "the installed Korvel did not bring its daemon up\n" << log();
      return nullptr;
    }
    return korvel;
  }

  std::string log() const { return read_text(data_dir_ / "daemon.log"); }

  TempDir logs_;
  fs::path setup_;
  fs::path local_;
  fs::path install_dir_;
  fs::path data_dir_;
  fs::path shortcut_;
  std::uint16_t port_ = free_port();
};

TEST_F(InstallerTest, InstallsPerUserReplacesARunningKorvelAndUninstallsKeepingTheData) {
  ASSERT_TRUE(fs::exists(setup_)) << setup_;
  ASSERT_FALSE(local_.empty());
  ASSERT_FALSE(fs::exists(install_dir_));
  // The daemon's port, as a user's earlier Korvel would have left it.
  fs::create_directories(data_dir_);
  write_text(data_dir_ / "config.json", "{\"port\": " + std::to_string(port_) + "}\n");

  ASSERT_EQ(run(setup_, {L"/S"}), std::optional<DWORD>(0));
  for (const char* file : {"korvel.exe", "LICENSE.txt", "uninstall.exe", "daemon\\node.exe",
                           "daemon\\daemon.mjs", "daemon\\LICENSE-node.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(install_dir_ / file)) << file;
  }
  EXPECT_TRUE(fs::exists(shortcut_)) << shortcut_;
  EXPECT_EQ(user_value(kUninstallKey, L"DisplayName"), std::optional<std::wstring>(L"Korvel"));
  EXPECT_EQ(user_value(kUninstallKey, L"UninstallString"),
            std::optional<std::wstring>(L"\"" + (install_dir_ / "uninstall.exe").native() + L"\""));

  // The installed Korvel, started once: its login entry, and its data
  // beside the install in the profile's Loomstead.
  auto korvel = start_korvel();
  ASSERT_TRUE(korvel);
  ASSERT_TRUE(daemon_up()) << log();
  EXPECT_EQ(user_value(kRunKey, L"Korvel"),
            std::optional<std::wstring>(L"\"" + (install_dir_ / "korvel.exe").native() +
                                        L"\" --autostarted"));
  EXPECT_EQ(count(log(), "started daemon (pid "), 1) << log();

  // Installing over it ends it as its Quit does, then replaces the files.
  ASSERT_EQ(run(setup_, {L"/S"}), std::optional<DWORD>(0)) << log();
  EXPECT_EQ(korvel->wait(5s), std::optional<DWORD>(0)) << log();
  EXPECT_EQ(count(log(), kShutdownHonoured), 1) << log();
  EXPECT_TRUE(fs::is_regular_file(install_dir_ / "daemon" / "node.exe"));

  // Uninstalling ends a running Korvel too. The uninstaller runs on from a
  // copy of itself, so its work is watched rather than waited for: it
  // removes the program's folder last.
  korvel = start_korvel();
  ASSERT_TRUE(korvel);
  ASSERT_TRUE(daemon_up()) << log();
  ASSERT_EQ(run(install_dir_ / "uninstall.exe", {L"/S"}), std::optional<DWORD>(0));
  EXPECT_EQ(korvel->wait(kLimit), std::optional<DWORD>(0)) << log();
  EXPECT_EQ(count(log(), kShutdownHonoured), 2) << log();
  EXPECT_TRUE(eventually([&] { return !fs::exists(install_dir_); }, kLimit));
  EXPECT_FALSE(fs::exists(shortcut_));
  EXPECT_FALSE(key_exists(kUninstallKey));
  EXPECT_EQ(user_value(kRunKey, L"Korvel"), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(data_dir_ / "daemon.log"));
  EXPECT_TRUE(fs::is_regular_file(data_dir_ / "viewer-token"));
}

TEST_F(InstallerTest, InteractiveSetupAsksBeforeEndingARunningKorvel) {
  auto korvel = install_and_start_korvel();
  ASSERT_TRUE(korvel);

  // The user clicks Install, is told that Korvel's sessions would end, and
  // declines: Korvel and its daemon go on. (The data directory, log and
  // all, may be left from an earlier install.)
  const int shutdowns = count(log(), kShutdownHonoured);
  auto setup = start_program(setup_, {}, logs_.path() / "setup-output.txt");
  ASSERT_TRUE(setup);
  HWND welcome = nullptr;
  ASSERT_TRUE(eventually(
      [&] {
        return (welcome = window_showing(setup->pid(), L"Welcome to Korvel Setup")) != nullptr;
      },
      kLimit));
  HWND install = FindWindowExW(welcome, nullptr, L"Button", L"&Install");
  ASSERT_NE(install, nullptr);
  PostMessageW(install, BM_CLICK, 0, 0);
  HWND question = nullptr;
  ASSERT_TRUE(eventually(
      [&] { return (question = window_showing(setup->pid(), L"Korvel is running.")) != nullptr; },
      kLimit));
  EXPECT_NE(window_showing(setup->pid(), L"which ends all its sessions"), nullptr);
  HWND cancel = FindWindowExW(question, nullptr, L"Button", L"Cancel");
  ASSERT_NE(cancel, nullptr);
  PostMessageW(cancel, BM_CLICK, 0, 0);
  EXPECT_TRUE(eventually(
      [&] { return window_showing(setup->pid(), L"Korvel is running.") == nullptr; }, kLimit));
  // Setup has given up: the last thing it does, so it quit nothing before.
  EXPECT_TRUE(eventually(
      [&] { return window_showing(setup->pid(), L"Korvel is still running.") != nullptr; },
      kLimit));
  EXPECT_TRUE(korvel->running());
  EXPECT_TRUE(daemon_proves_itself(data_dir_));
  EXPECT_EQ(count(log(), kShutdownHonoured), shutdowns) << log();

  ASSERT_TRUE(choose_quit());
  EXPECT_EQ(korvel->wait(kLimit), std::optional<DWORD>(0)) << log();
  ASSERT_EQ(run(install_dir_ / "uninstall.exe", {L"/S"}), std::optional<DWORD>(0));
  EXPECT_TRUE(eventually([&] { return !fs::exists(install_dir_); }, kLimit));
}

TEST_F(InstallerTest, EndsADaemonLeftByAKorvelThatDidNotQuit) {
  auto korvel = install_and_start_korvel();
  ASSERT_TRUE(korvel);
  HANDLE daemon = open_daemon_process(data_dir_);
  ASSERT_NE(daemon, nullptr);
  // Korvel ends without its quit; its daemon, holding node.exe, runs on.
  korvel.reset();
  ASSERT_TRUE(daemon_proves_itself(data_dir_));

  EXPECT_EQ(run(setup_, {L"/S"}), std::optional<DWORD>(0)) << log();
  EXPECT_EQ(WaitForSingleObject(daemon, 0), WAIT_OBJECT_0);
  CloseHandle(daemon);
  EXPECT_TRUE(fs::is_regular_file(install_dir_ / "daemon" / "node.exe"));

  ASSERT_EQ(run(install_dir_ / "uninstall.exe", {L"/S"}), std::optional<DWORD>(0));
  EXPECT_TRUE(eventually([&] { return !fs::exists(install_dir_); }, kLimit));
}

}  // namespace
}  // namespace korvel::test
