#include "shell_harness.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "platform/crypto.h"
#include "platform/process_win32.h"
#include "shell/win32/shell.h"
#include "shell/win32/tray.h"
#include "shell/win32/viewer_window.h"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kQuitLimit = 30s;
constexpr auto kBrowserLimit = 30s;

// KORVEL_EXE wins when it is set and fits the buffer; otherwise the built program is used. The
// constructor below also looks in this program's directory for korvel_testing.exe and the real
// WebView2Loader.dll, so an override needs them beside it when a test asks for them.
fs::path korvel_exe() {
  wchar_t path[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"KORVEL_EXE", path, MAX_PATH);
  if (length > 0 && length < MAX_PATH) return fs::path(std::wstring(path, length));
  return built_program("korvel.exe");
}

// Whether a program that takes an address to the browser (the shell's URL
// handler, the stand-in browser) still runs.
bool browser_starting() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  // Without a snapshot nothing is known, so the answer is "still starting": the caller polls again
  // instead of concluding too early that the hand-overs are over.
  if (snapshot == INVALID_HANDLE_VALUE) return true;
  PROCESSENTRY32W entry{};
  // The Toolhelp calls fail unless the structure's size is filled in first.
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
       more = Process32NextW(snapshot, &entry)) {
    const std::wstring name = entry.szExeFile;
    found = _wcsicmp(name.c_str(), L"rundll32.exe") == 0 ||
            _wcsicmp(name.c_str(), L"url_recorder.exe") == 0;
  }
  CloseHandle(snapshot);
  return found;
}

HWND host_window_of(DWORD pid) {
  HWND host = nullptr;
  // Passing the last window found continues the search behind it, so the host windows of other
  // processes are stepped over until one belongs to `pid`.
  while ((host = FindWindowExW(nullptr, host, kHostWindowClass, nullptr)) != nullptr) {
    DWORD owner = 0;
    GetWindowThreadProcessId(host, &owner);
    if (owner == pid) return host;
  }
  return nullptr;
}

std::string random_token() {
  std::uint8_t bytes[32];
  platform::fill_random(bytes);
  std::string token;
  // Each byte gives two hex digits, high half first: 0xa7 gives 'a' (10) and then '7', so 32 bytes
  // make a token of 64 characters.
  for (std::uint8_t b : bytes) {
    token += "0123456789abcdef"[b >> 4];
    token += "0123456789abcdef"[b & 15];
  }
  return token;
}

}  // namespace

void choose(HWND host, std::string_view id) {
  // Posted, not sent: this returns before the program has acted on the command, so callers wait
  // for its effect.
  PostMessageW(host, WM_COMMAND, MAKEWPARAM(tray_menu_command(id), 0), 0);
}

// MulDiv multiplies in 64 bits and rounds to the nearest: at 144 dots per inch, 10 becomes 15.
int logical(int pixels) { return MulDiv(pixels, static_cast<int>(GetDpiForSystem()), 96); }

Program::~Program() {
  DWORD status = 0;
  if (running()) {
    HWND host = host_window_of(GetProcessId(process_));
    if (host != nullptr) choose(host, "quit");
    // The wait happens even when no host window was found, since the program may already be on its
    // way out; the message below then names the missing window.
    if (WaitForSingleObject(process_, static_cast<DWORD>(kQuitLimit / 1ms)) == WAIT_OBJECT_0) {
      GetExitCodeProcess(process_, &status);
      EXPECT_EQ(status, 0u) << "korvel.exe quit from its tray with this status";
    } else {
      ADD_FAILURE() << "korvel.exe did not quit from its tray within " << kQuitLimit.count()
                    << " s" << (host == nullptr ? " (it has no host window)" : "");
      TerminateProcess(process_, 1);
      // TerminateProcess returns before the process is gone. Waiting here keeps it from still
      // using the installation's files when the directory is dropped.
      WaitForSingleObject(process_, INFINITE);
    }
  } else if (!end_seen_) {
    GetExitCodeProcess(process_, &status);
    ADD_FAILURE() << "korvel.exe ended during the test, with status " << status;
  }
  CloseHandle(process_);
}

bool Program::running() const { return WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

std::optional<DWORD> Program::wait(std::chrono::milliseconds limit) {
  const auto status = exit_status_within(process_, limit);
  end_seen_ = end_seen_ || status.has_value();
  return status;
}

std::vector<DWORD> Program::threads() const {
  std::vector<DWORD> ids;
  // A thread snapshot covers the whole system whatever process id is passed, hence the filter on
  // the owner below.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  const DWORD pid = GetProcessId(process_);
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == pid) ids.push_back(entry.th32ThreadID);
  }
  CloseHandle(snapshot);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Members are initialised in the order of their declaration, so root_ exists before the paths and
// variables built from it. The variables are set here, before start(), for the program to find
// them.
KorvelInstall::KorvelInstall(WebView2Dll loader, ProgramBuild build)
    : install_dir_(root_.path() / "apps" / "Korvel"),
      data_dir_(root_.path() / "apps" / "Loomstead"),
      profile_(L"USERPROFILE", root_.path().native()),
      url_log_(L"KORVEL_URL_LOG", (root_.path() / "opened-urls.txt").native()),
      webview_log_(L"KORVEL_WEBVIEW2_LOG", (root_.path() / "webview2.log").native()) {
  fs::create_directories(install_dir_ / "daemon");
  fs::create_directories(data_dir_);
  // Both builds are installed under the same name, so start() and the tests need not know which
  // one runs.
  fs::copy_file(build == ProgramBuild::kTesting ? korvel_exe().parent_path() / "korvel_testing.exe"
                                                : korvel_exe(),
                install_dir_ / "korvel.exe");
  if (loader == WebView2Dll::kReal) {
    fs::copy_file(korvel_exe().parent_path() / "WebView2Loader.dll",
                  install_dir_ / "WebView2Loader.dll");
  } else if (loader == WebView2Dll::kStandIn) {
    fs::copy_file(built_program("webview2_standin.dll"), install_dir_ / "WebView2Loader.dll");
  }
  fs::copy_file(built_program("fake_daemon.exe"), install_dir_ / "daemon" / "node.exe");
  write_text(install_dir_ / "daemon" / "daemon.mjs", "// stand-in: node.exe is the daemon\n");
  write_text(data_dir_ / "viewer-token", random_token() + "\n");
  set_port(free_port());
}

// The destructor's body runs before the members are destroyed, so daemon.pid can still be read
// from the directory.
KorvelInstall::~KorvelInstall() { kill_daemon(); }

void KorvelInstall::set_port(std::uint16_t port) {
  // The field and config.json change together because viewer_url() builds its addresses from the
  // field while the program side reads the file.
  port_ = port;
  write_text(data_dir_ / "config.json", "{\"port\": " + std::to_string(port) + "}\n");
}

void KorvelInstall::set_login_code_delay(std::chrono::milliseconds delay) {
  write_text(data_dir_ / "login-code-delay-ms", std::to_string(delay.count()));
}

std::unique_ptr<Program> KorvelInstall::start(const std::vector<std::wstring>& arguments) {
  HANDLE process =
      start_process(install_dir_ / "korvel.exe", arguments, root_.path() / "korvel-output.txt");
  return process != nullptr ? std::make_unique<Program>(process) : nullptr;
}

std::string KorvelInstall::daemon_log() const { return read_text(data_dir_ / "daemon.log"); }

std::vector<std::string> KorvelInstall::requests() const {
  return lines_of(read_text(data_dir_ / "requests.log"));
}

int KorvelInstall::count_requests(const std::string& prefix) const {
  int n = 0;
  // rfind with position 0 can match only at the start of the line, which makes this a prefix test.
  // An empty prefix counts every line.
  for (const auto& line : requests()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// The addresses a test hands over itself to learn that every hand-over
// before has arrived; no hand-over of Korvel's.
constexpr std::string_view kSentinelPrefix = "https://sentinel.invalid/";

std::vector<std::string> KorvelInstall::opened_urls() const {
  auto opened = lines_of(read_text(root_.path() / "opened-urls.txt"));
  opened.erase(std::remove_if(opened.begin(), opened.end(),
                              [](const std::string& url) { return url.starts_with(kSentinelPrefix); }),
               opened.end());
  return opened;
}

std::vector<std::string> KorvelInstall::opened_urls_after_sentinel() const {
  static int sentinels = 0;
  // The counter is shared by all installs in this process, so no sentinel repeats and one that
  // arrived earlier cannot satisfy a later wait.
  const std::string sentinel = std::string(kSentinelPrefix) + std::to_string(++sentinels);
  const auto arrived = [&] {
    const auto opened = lines_of(read_text(root_.path() / "opened-urls.txt"));
    // The sentinel's arrival alone is not enough, as a browser started earlier may still be
    // writing. Processes are listed only once the sentinel is there.
    return std::find(opened.begin(), opened.end(), sentinel) != opened.end() &&
           !browser_starting();
  };
  // If the opener cannot be started, the expectation fails at once without polling. It does not
  // end the test, and the addresses seen so far are still returned.
  EXPECT_TRUE(platform::start_url_opener(sentinel) && eventually(arrived, kBrowserLimit))
      << kBrowserHandOffMissing << " the browser was not given " << sentinel;
  return opened_urls();
}

std::string KorvelInstall::viewer_url(int code) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/#code=code-" + std::to_string(code);
}

std::string KorvelInstall::program_output() const {
  return read_text(root_.path() / "korvel-output.txt");
}

std::vector<std::string> KorvelInstall::webview_record() const {
  return lines_of(read_text(root_.path() / "webview2.log"));
}

bool KorvelInstall::webview_recorded(const std::string& line,
                                     std::chrono::milliseconds limit) const {
  return eventually(
      [&] {
        const auto record = webview_record();
        // The whole record is searched, so a line written before the call matches at once. To wait
        // for a repeated line, count its occurrences instead.
        return std::find(record.begin(), record.end(), line) != record.end();
      },
      limit);
}

std::string KorvelInstall::webview_file(const std::string& suffix) const {
  return read_text(root_.path() / ("webview2.log" + suffix));
}

// The caller names the rights it needs, waiting or also terminating, and closes the handle. A null
// result covers both an empty pid file and a process that cannot be opened.
HANDLE KorvelInstall::open_daemon(DWORD access) const {
  const std::string pid = read_text(data_dir_ / "daemon.pid");
  if (pid.empty()) return nullptr;
  return OpenProcess(access, FALSE, std::stoul(pid));
}

bool KorvelInstall::daemon_running() const {
  HANDLE daemon = open_daemon(SYNCHRONIZE);
  if (daemon == nullptr) return false;
  // A process object can outlive its process while someone holds a handle to it, so opening it
  // proves nothing; an unfinished wait does.
  const bool running = WaitForSingleObject(daemon, 0) == WAIT_TIMEOUT;
  CloseHandle(daemon);
  return running;
}

void KorvelInstall::kill_daemon() const {
  HANDLE daemon = open_daemon(PROCESS_TERMINATE | SYNCHRONIZE);
  if (daemon == nullptr) return;
  TerminateProcess(daemon, 1);
  WaitForSingleObject(daemon, 5000);
  CloseHandle(daemon);
}

HWND find_viewer_window() { return FindWindowW(kViewerWindowClass, kViewerWindowTitle); }

HWND find_host_window() { return FindWindowW(kHostWindowClass, nullptr); }

bool shows_text(HWND window, const std::wstring& text) {
  // Walks the direct children only, not their own children. The buffer holds 511 characters and
  // the terminator, so a longer `text` is never found.
  for (HWND child = GetWindow(window, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t buffer[512];
    int length = GetWindowTextW(child, buffer, 512);
    if (IsWindowVisible(child) && std::wstring(buffer, length) == text) return true;
  }
  return false;
}

HWND find_button(HWND window, const std::wstring& text) {
  HWND button = FindWindowExW(window, nullptr, L"Button", text.c_str());
  return button != nullptr && IsWindowVisible(button) ? button : nullptr;
}

bool becomes_visible(HWND window, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (IsWindowVisible(window)) return true;
    // The short pause is what catches a window shown only briefly. The check after the loop gives
    // an answer even for a limit of zero.
    std::this_thread::sleep_for(2ms);
  }
  return IsWindowVisible(window);
}

bool play_webview(const std::string& command) {
  HWND stand_in = FindWindowW(L"KorvelWebView2StandIn", nullptr);
  if (stand_in == nullptr) return false;
  // The size leaves out the terminating null, so the receiver has to go by the count. The pointer
  // stays valid because the send blocks until the window has answered or the time is up.
  COPYDATASTRUCT data{0x57563253, static_cast<DWORD>(command.size()),
                      const_cast<char*>(command.data())};
  DWORD_PTR result = 0;
  // Two things must hold: the message was answered within 30 seconds, and the answer was TRUE.
  // Because the call waits, a test can check the command's effect straight afterwards.
  return SendMessageTimeoutW(stand_in, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data),
                             SMTO_ABORTIFHUNG, 30000, &result) != 0 &&
         result == TRUE;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // Text after the last newline counts as a line too, while a final newline adds none:
    // "a\r\n\nb" gives "a", "" and "b".
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace korvel::test
