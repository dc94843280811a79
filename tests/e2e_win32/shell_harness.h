// One installed copy of korvel.exe per test, observed from outside as a user
// and Windows would see it: its windows (found by class and title), its exit
// status, what the stand-in daemon was asked and what the stand-in browser
// was given.
//
// Layout, all under a fresh directory that is the user's profile for the
// test (USERPROFILE), so the program derives its data directory from it:
//   apps\Korvel\korvel.exe
//   apps\Korvel\daemon\node.exe   the stand-in daemon (fake_daemon.cpp)
//   apps\Korvel\daemon\daemon.mjs
//   apps\Loomstead\               config.json with a free port, viewer-token
//   opened-urls.txt               what the stand-in browser was asked to open
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"

namespace korvel::test {

// The page Korvel serves itself and shows first.
inline const std::string kBootPage = "https://app.korvel.desktop/index.html";
// Printed with each failed wait for an address to reach the stand-in browser
// through the shell's URL handler: the one failure for which the test command
// runs a suite once more (scripts/test.sh says why).
inline constexpr const char* kBrowserHandOffMissing = "[browser hand-off missing]";

// Posts the tray menu's item `id` ("show", "browser", "quit") to `host`.
void choose(HWND host, std::string_view id);

// `pixels` at 96 dots per inch, at the system's scaling.
int logical(int pixels);

// A started korvel.exe. A test that means it to end waits for its status;
// otherwise it must still run when dropped, and then quit through its tray
// menu with status 0 within the quit's bound (ended if it does not, and the
// test fails either way).
class Program {
 public:
  explicit Program(HANDLE process) : process_(process) {}
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool running() const;
  // The exit status, once the program has ended within `limit`.
  std::optional<DWORD> wait(std::chrono::milliseconds limit);
  // The ids of the program's threads now, in ascending order.
  std::vector<DWORD> threads() const;

 private:
  HANDLE process_;
  // The test saw the program end through wait().
  bool end_seen_ = false;
};

// What lies beside the installed korvel.exe as WebView2Loader.dll: nothing,
// the SDK's loader (which finds no runtime under Wine), or the recording
// stand-in (webview2_standin.cpp).
enum class WebView2Dll { kNone, kReal, kStandIn };

// Which korvel.exe is installed: the shipped one, or its test build
// (korvel_testing.exe), whose intervals the test may change through
// KORVEL_TEST_PROBE_PERIOD_MS, KORVEL_TEST_TRAY_WAIT_MS and
// KORVEL_TEST_CRASH_WRITE_LIMIT_MS.
enum class ProgramBuild { kShipped, kTesting };

class KorvelInstall {
 public:
  explicit KorvelInstall(WebView2Dll loader = WebView2Dll::kNone,
                         ProgramBuild build = ProgramBuild::kShipped);
  ~KorvelInstall();
  KorvelInstall(const KorvelInstall&) = delete;
  KorvelInstall& operator=(const KorvelInstall&) = delete;

  // Before the start: the daemon port, for a test that holds it itself.
  void set_port(std::uint16_t port);
  std::uint16_t port() const { return port_; }
  // How late the stand-in daemon hands out login codes from now on.
  void set_login_code_delay(std::chrono::milliseconds delay);

  std::unique_ptr<Program> start(const std::vector<std::wstring>& arguments = {});

  std::string daemon_log() const;
  const fs::path& data_dir() const { return data_dir_; }
  // The request lines the stand-in daemon received, in order.
  std::vector<std::string> requests() const;
  int count_requests(const std::string& prefix) const;
  // The addresses the stand-in browser was given, in order, but for the
  // test's own sentinels.
  std::vector<std::string> opened_urls() const;
  // The same, once an address of the test's own handed to the browser now
  // has arrived and every browser started before it has ended: an address
  // Korvel handed over before this call is among them (the browsers finish
  // in any order), the test's own is left out.
  std::vector<std::string> opened_urls_after_sentinel() const;
  std::string viewer_url(int code) const;
  // Standard output and error of every start of the program.
  std::string program_output() const;
  // What the stand-in WebView2 loader recorded, line by line; and the files
  // it wrote beside its record (".page", ".script").
  std::vector<std::string> webview_record() const;
  // Whether the stand-in records `line` within `limit`.
  bool webview_recorded(const std::string& line, std::chrono::milliseconds limit) const;
  std::string webview_file(const std::string& suffix) const;

  // Whether the stand-in daemon runs; ended if it still does.
  bool daemon_running() const;
  void kill_daemon() const;

 private:
  HANDLE open_daemon(DWORD access) const;

  TempDir root_;
  fs::path install_dir_;
  fs::path data_dir_;
  std::uint16_t port_ = 0;
  ScopedEnv profile_;
  ScopedEnv url_log_;
  ScopedEnv webview_log_;
};

// The viewer window ("Korvel") and the hidden host window of the running
// instance; nullptr when there is none.
HWND find_viewer_window();
HWND find_host_window();

// True when `window` has a visible child showing exactly `text`.
bool shows_text(HWND window, const std::wstring& text);

// The visible child button labelled `text`, if any.
HWND find_button(HWND window, const std::wstring& text);

// Polls until `window` is visible; for windows that show only for a moment.
bool becomes_visible(HWND window, std::chrono::milliseconds limit);

// Hands one command to the stand-in WebView2 loader of the running program
// (fields separated by tabs, see webview2_standin.cpp); true once it ran.
bool play_webview(const std::string& command);

// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace korvel::test
