// The Windows installer under Wine, as a user runs it: a silent install into
// the profile's local application data, the installed Korvel's first start,
// an upgrade over the running Korvel, uninstalls, a folder of the user's
// choosing, and a Korvel that Setup cannot end. The prefix is the test's own
// (tests/e2e_win32/wine_session.sh), so the profile is too.
#include <gtest/gtest.h>
#include <windows.h>

#include "real_install.h"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 120s;
constexpr const wchar_t* kUninstallKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Korvel";
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kStillRunning =
    L"Korvel is still running. Quit it from its tray icon, then run Setup again.";
// What the installer puts into the install folder.
constexpr const char* kProgramFiles[] = {
    "korvel.exe",        "WebView2Loader.dll",   "LICENSE.txt",       "LICENSE-WebView2.txt",
    "uninstall.exe",     "daemon\\node.exe",     "daemon\\daemon.mjs", "daemon\\LICENSE-node.txt"};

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

std::optional<DWORD> user_number(const wchar_t* key, const wchar_t* name) {
  DWORD data = 0;
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_DWORD, nullptr, &data, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return data;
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

// The running Korvel found by its host window, opened to wait for; null
// when there is none.
std::unique_ptr<Started> running_korvel() {
  HWND host = FindWindowW(L"app.korvel.desktop", nullptr);
  DWORD pid = 0;
  if (host == nullptr || GetWindowThreadProcessId(host, &pid) == 0) return nullptr;
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION,
                               FALSE, pid);
  return process != nullptr ? std::make_unique<Started>(process) : nullptr;
}

// The token a user's programs run with: when this process runs elevated, as
// everything Wine starts does, the unelevated token linked to its own (what
// Explorer would start Setup with); null, meaning this process's own, when
// there is no such pair.
HANDLE user_token() {
  static const HANDLE token = [] {
    HANDLE own = nullptr;
    HANDLE unelevated = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) return unelevated;
    TOKEN_ELEVATION_TYPE type{};
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    if (GetTokenInformation(own, TokenElevationType, &type, sizeof type, &size) &&
        type == TokenElevationTypeFull &&
        GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &size)) {
      unelevated = linked.LinkedToken;
    }
    CloseHandle(own);
    return unelevated;
  }();
  return token;
}

bool runs_elevated() {
  HANDLE own = nullptr;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool elevated = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own) &&
                  GetTokenInformation(own, TokenElevation, &elevation, sizeof elevation, &size) &&
                  elevation.TokenIsElevated != 0;
  if (own != nullptr) CloseHandle(own);
  return elevated;
}

// Clicks the button labelled `text` in `window`; false when it has none.
bool click(HWND window, const wchar_t* text) {
  HWND button = FindWindowExW(window, nullptr, L"Button", text);
  return button != nullptr && PostMessageW(button, BM_CLICK, 0, 0);
}

class InstallerTest : public ::testing::Test {
 protected:
  InstallerTest()
      : setup_(path_from_env(L"KORVEL_SETUP")),
        local_(known_local_app_data().value_or(fs::path())),
        install_dir_(local_ / "Korvel"),
        data_dir_(local_ / "Loomstead"),
        shortcut_(known_programs().value_or(fs::path()) / "Korvel.lnk") {}

  ~InstallerTest() override {
    if (HANDLE daemon = open_daemon_process(data_dir_)) {
      TerminateProcess(daemon, 1);
      CloseHandle(daemon);
    }
  }

  // Runs the installer, or the uninstaller, to its end with `arguments`, as
  // the user runs it: unelevated.
  std::optional<DWORD> run(const fs::path& program, const std::vector<std::wstring>& arguments) {
    auto started =
        start_program(program, arguments, logs_.path() / "setup-output.txt", user_token());
    if (!started) return std::nullopt;
    return started->wait(kLimit);
  }

  std::unique_ptr<Started> start_korvel() {
    return start_program(install_dir_ / "korvel.exe", {L"--autostarted"},
                         logs_.path() / "korvel-output.txt", user_token());
  }

  bool daemon_up() { return daemon_up_in(data_dir_); }

  static bool daemon_up_in(const fs::path& data_dir) {
    return eventually([&] { return daemon_proves_itself(data_dir); }, kLimit);
  }

  // The daemon's port, as a user's earlier Korvel would have left it.
  void use_test_port(const fs::path& data_dir) const {
    fs::create_directories(data_dir);
    write_text(data_dir / "config.json", "{\"port\": " + std::to_string(port_) + "}\n");
  }

  // Korvel installed silently on the test's port and running with its daemon
  // up; null, with the reason reported, when it gets no further.
  std::unique_ptr<Started> install_and_start_korvel() {
    use_test_port(data_dir_);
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

  // Setup started as a user starts it, Install clicked, up to its question
  // whether to quit the running Korvel (in `question`); null, with the
  // reason reported, when it gets no further.
  std::unique_ptr<Started> setup_asking_to_quit(HWND& question) {
    auto setup = start_program(setup_, {}, logs_.path() / "setup-output.txt", user_token());
    HWND welcome = nullptr;
    if (!setup ||
        !eventually(
            [&] {
              return (welcome = window_showing(setup->pid(), L"Welcome to Korvel Setup")) !=
                     nullptr;
            },
            kLimit)) {
      ADD_FAILURE() << "Setup showed no welcome page";
      return nullptr;
    }
    if (!click(welcome, L"&Install") ||
        !eventually(
            [&] {
              return (question = window_showing(setup->pid(), L"Korvel is running.")) != nullptr;
            },
            kLimit)) {
      ADD_FAILURE() << "Setup did not ask to quit Korvel";
      return nullptr;
    }
    return setup;
  }

  TempDir logs_;
  fs::path setup_;
  fs::path local_;
  fs::path install_dir_;
  fs::path data_dir_;
  fs::path shortcut_;
  std::uint16_t port_ = free_port();
};

TEST_F(InstallerTest, UpgradesOverARunningKorvelAndUninstallsKeepingTheUsersFiles) {
  ASSERT_TRUE(fs::exists(setup_)) << setup_;
  ASSERT_FALSE(local_.empty());
  ASSERT_FALSE(fs::exists(install_dir_));
  use_test_port(data_dir_);

  ASSERT_EQ(run(setup_, {L"/S"}), std::optional<DWORD>(0));
  for (const char* file : kProgramFiles) {
    EXPECT_TRUE(fs::is_regular_file(install_dir_ / file)) << file;
  }
  EXPECT_TRUE(fs::exists(shortcut_)) << shortcut_;
  // The Apps & features entry.
  const std::wstring dir = install_dir_.native();
  const struct {
    const wchar_t* name;
    std::wstring value;
  } kEntry[] = {
      {L"DisplayName", L"Korvel"},
      {L"DisplayVersion", widen(KORVEL_VERSION)},
      {L"Publisher", L"korvel"},
      {L"DisplayIcon", dir + L"\\korvel.exe,0"},
      {L"InstallLocation", dir},
      {L"UninstallString", L"\"" + dir + L"\\uninstall.exe\""},
      {L"QuietUninstallString", L"\"" + dir + L"\\uninstall.exe\" /S"},
  };
  for (const auto& field : kEntry) {
    EXPECT_EQ(user_value(kUninstallKey, field.name), std::optional<std::wstring>(field.value))
        << utf8(field.name);
  }
  EXPECT_EQ(user_number(kUninstallKey, L"NoModify"), std::optional<DWORD>(1));
  EXPECT_EQ(user_number(kUninstallKey, L"NoRepair"), std::optional<DWORD>(1));
  // In KiB: node.exe alone is tens of MiB.
  EXPECT_GT(user_number(kUninstallKey, L"EstimatedSize").value_or(0), 10u * 1024);

  // The installed Korvel, started once: its login entry, and its data
  // beside the install in the profile's Loomstead.
  auto korvel = start_korvel();
  ASSERT_TRUE(korvel);
  ASSERT_TRUE(daemon_up()) << log();
  EXPECT_EQ(user_value(kRunKey, L"Korvel"),
            std::optional<std::wstring>(L"\"" + dir + L"\\korvel.exe\" --autostarted"));
  EXPECT_EQ(count(log(), "started daemon (pid "), 1) << log();

  // Upgrading over it ends it as its Quit does, puts back a file changed by
  // hand, and starts Korvel again.
  const std::string shipped = read_text(install_dir_ / "LICENSE.txt");
  write_text(install_dir_ / "LICENSE.txt", "changed by hand\n");
  ASSERT_EQ(run(setup_, {L"/S"}), std::optional<DWORD>(0)) << log();
  EXPECT_EQ(korvel->wait(5s), std::optional<DWORD>(0)) << log();
  EXPECT_EQ(count(log(), kShutdownHonoured), 1) << log();
  EXPECT_EQ(read_text(install_dir_ / "LICENSE.txt"), shipped);
  ASSERT_TRUE(eventually([&] { return (korvel = running_korvel()) != nullptr; }, kLimit));
  ASSERT_TRUE(daemon_up()) << log();
  EXPECT_EQ(count(log(), "started daemon (pid "), 2) << log();

  // Uninstalling ends the running Korvel and removes what Setup put there;
  // a file of the user's stays, and so does its folder. The uninstaller
  // runs on from a copy of itself, so its work is watched rather than
  // waited for: it removes its own entry last.
  write_text(install_dir_ / "my notes.txt", "mine\n");
  ASSERT_EQ(run(install_dir_ / "uninstall.exe", {L"/S"}), std::optional<DWORD>(0));
  EXPECT_EQ(korvel->wait(kLimit), std::optional<DWORD>(0)) << log();
  EXPECT_EQ(count(log(), kShutdownHonoured), 2) << log();
  EXPECT_TRUE(eventually([&] { return !key_exists(kUninstallKey); }, kLimit));
  for (const char* file : kProgramFiles) {
    EXPECT_TRUE(eventually([&] { return !fs::exists(install_dir_ / file); }, 10s)) << file;
  }
  EXPECT_FALSE(fs::exists(install_dir_ / "daemon"));
  EXPECT_EQ(read_text(install_dir_ / "my notes.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(shortcut_));
  EXPECT_EQ(user_value(kRunKey, L"Korvel"), std::nullopt);
  EXPECT_TRUE(fs::is_regular_file(data_dir_ / "daemon.log"));
  EXPECT_TRUE(fs::is_regular_file(data_dir_ / "viewer-token"));
  fs::remove_all(install_dir_);
}

TEST_F(InstallerTest, InteractiveSetupAsksBeforeEndingARunningKorvel) {
  auto korvel = install_and_start_korvel();
  ASSERT_TRUE(korvel);

  // The user clicks Install, is told that Korvel's sessions would end, and
  // declines: Korvel and its daemon go on. (The data directory, log and
  // all, may be left from an earlier install.)
  const int shutdowns = count(log(), kShutdownHonoured);
  HWND question = nullptr;
  auto setup = setup_asking_to_quit(question);
  ASSERT_TRUE(setup);
  EXPECT_NE(window_showing(setup->pid(), L"which ends all its sessions"), nullptr);
  ASSERT_TRUE(click(question, L"Cancel"));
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

TEST_F(InstallerTest, RemembersAFolderChosenWithDAndTheDataFolderKorvelUsesThere) {
  // A folder in the profile other than the default: Korvel keeps its data
  // beside it.
  const std::optional<fs::path> profile = known_profile();
  ASSERT_TRUE(profile);
  const fs::path apps = *profile / "Apps";
  const fs::path dir = apps / "Korvel";
  const fs::path data = apps / "Loomstead";
  use_test_port(data);
  ASSERT_EQ(run(setup_, {L"/S", L"/D=" + dir.native()}), std::optional<DWORD>(0));
  EXPECT_TRUE(fs::is_regular_file(dir / "korvel.exe"));
  auto korvel = start_program(dir / "korvel.exe", {L"--autostarted"},
                              logs_.path() / "korvel-output.txt", user_token());
  ASSERT_TRUE(korvel);
  ASSERT_TRUE(daemon_up_in(data)) << read_text(data / "daemon.log");
  HANDLE daemon = open_daemon_process(data);
  ASSERT_NE(daemon, nullptr);
  // Korvel ends without its quit; its daemon, holding node.exe, runs on.
  korvel.reset();
  ASSERT_TRUE(daemon_proves_itself(data));

  // A default upgrade goes to the remembered folder, and finds the daemon
  // by the daemon.pid in the data folder Korvel used there.
  EXPECT_EQ(run(setup_, {L"/S"}), std::optional<DWORD>(0)) << read_text(data / "daemon.log");
  EXPECT_EQ(WaitForSingleObject(daemon, 0), WAIT_OBJECT_0);
  CloseHandle(daemon);
  EXPECT_TRUE(fs::is_regular_file(dir / "daemon" / "node.exe"));
  EXPECT_FALSE(fs::exists(install_dir_));
  EXPECT_EQ(user_value(kUninstallKey, L"InstallLocation"), std::optional<std::wstring>(dir));

  // The login entry, written since by another copy of Korvel, is that
  // copy's: the uninstall leaves it.
  const std::wstring elsewhere = L"\"C:\\Portable\\Korvel\\korvel.exe\" --autostarted";
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, L"Korvel", REG_SZ, elsewhere.c_str(),
                            static_cast<DWORD>((elsewhere.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  ASSERT_EQ(run(dir / "uninstall.exe", {L"/S"}), std::optional<DWORD>(0));
  EXPECT_TRUE(eventually([&] { return !fs::exists(dir); }, kLimit));
  EXPECT_FALSE(key_exists(kUninstallKey));
  EXPECT_EQ(user_value(kRunKey, L"Korvel"), std::optional<std::wstring>(elsewhere));
  EXPECT_TRUE(fs::is_regular_file(data / "viewer-token"));
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, L"Korvel");
  fs::remove_all(apps);
}

// Started elevated (Wine's own token is), Setup installs nothing and starts
// nothing: silent, it fails with its status; shown, it says why and ends.
TEST_F(InstallerTest, RefusesToRunAsAdministrator) {
  ASSERT_TRUE(runs_elevated()) << "this test needs an elevated token to start Setup with";
  const std::wstring refusal = L"Setup is running as administrator.";
  auto silent = start_program(setup_, {L"/S"}, logs_.path() / "setup-output.txt");
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->wait(kLimit), std::optional<DWORD>(2));

  auto shown = start_program(setup_, {}, logs_.path() / "setup-output.txt");
  ASSERT_TRUE(shown);
  HWND message = nullptr;
  ASSERT_TRUE(eventually(
      [&] { return (message = window_showing(shown->pid(), refusal)) != nullptr; }, kLimit));
  EXPECT_NE(window_showing(shown->pid(), L"without \"Run as administrator\""), nullptr);
  EXPECT_EQ(window_showing(shown->pid(), L"Welcome to Korvel Setup"), nullptr);
  ASSERT_TRUE(click(message, L"OK"));
  EXPECT_EQ(shown->wait(kLimit), std::optional<DWORD>(2));

  EXPECT_FALSE(fs::exists(install_dir_));
  EXPECT_FALSE(key_exists(kUninstallKey));
  EXPECT_FALSE(fs::exists(shortcut_));
  EXPECT_EQ(FindWindowW(L"app.korvel.desktop", nullptr), nullptr);
}

TEST_F(InstallerTest, GivesUpWithinItsBoundOnAKorvelThatCannotBeEnded) {
  const std::wstring name = L"korvel-test-unanswering-" + std::to_wstring(GetCurrentProcessId());
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(done, nullptr);
  auto unanswering = start_program(path_from_env(L"KORVEL_UNANSWERING"), {name},
                                   logs_.path() / "unanswering-output.txt");
  // It cannot be ended from here: it ends when told to.
  struct Release {
    HANDLE done;
    ~Release() {
      SetEvent(done);
      CloseHandle(done);
    }
  } release{done};
  ASSERT_TRUE(unanswering);
  ASSERT_TRUE(eventually([] { return FindWindowW(L"app.korvel.desktop", nullptr) != nullptr; },
                         kLimit));

  // Silent: a status that says it failed, within the 40 s Setup promises,
  // having installed nothing.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(setup_, {L"/S"}), std::optional<DWORD>(2));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
  EXPECT_FALSE(fs::exists(install_dir_));
  EXPECT_FALSE(key_exists(kUninstallKey));

  // Shown: the user is asked, agrees, and is told what to do.
  HWND question = nullptr;
  auto setup = setup_asking_to_quit(question);
  ASSERT_TRUE(setup);
  ASSERT_TRUE(click(question, L"OK"));
  EXPECT_TRUE(eventually(
      [&] { return window_showing(setup->pid(), kStillRunning) != nullptr; }, kLimit));
  EXPECT_FALSE(fs::exists(install_dir_));

  SetEvent(done);
  EXPECT_EQ(unanswering->wait(kLimit), std::optional<DWORD>(0));
}

TEST_F(InstallerTest, AnUninstallThatCannotFinishSaysWhatAndStaysUninstallable) {
  use_test_port(data_dir_);
  ASSERT_EQ(run(setup_, {L"/S"}), std::optional<DWORD>(0));
  // A file in use, as another session's Korvel holds its files.
  HANDLE held = CreateFileW((install_dir_ / "LICENSE.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // Run in place (_?=), so that its status is its own.
  EXPECT_EQ(run(install_dir_ / "uninstall.exe", {L"/S", L"_?=" + install_dir_.native()}),
            std::optional<DWORD>(2));
  CloseHandle(held);
  EXPECT_TRUE(fs::exists(install_dir_ / "LICENSE.txt"));
  EXPECT_FALSE(fs::exists(install_dir_ / "korvel.exe"));
  EXPECT_FALSE(fs::exists(install_dir_ / "daemon" / "node.exe"));
  // What finishes the job later is all still there.
  EXPECT_TRUE(fs::exists(install_dir_ / "uninstall.exe"));
  EXPECT_EQ(user_value(kUninstallKey, L"UninstallString"),
            std::optional<std::wstring>(L"\"" + (install_dir_ / "uninstall.exe").native() + L"\""));

  ASSERT_EQ(run(install_dir_ / "uninstall.exe", {L"/S"}), std::optional<DWORD>(0));
  EXPECT_TRUE(eventually([&] { return !fs::exists(install_dir_); }, kLimit));
  EXPECT_FALSE(key_exists(kUninstallKey));
}

}  // namespace
}  // namespace korvel::test
