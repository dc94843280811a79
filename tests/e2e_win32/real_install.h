// Pieces shared by the tests that run Korvel as it ships, on the real
// node.exe and daemon.mjs: the build's files reached from inside Wine, a
// started program with its exit status, and the daemon's own word that it
// is this user's daemon.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support.h"

namespace korvel::test {

// Korvel's own quit lines as the real daemon writes them to daemon.log.
inline constexpr const char* kShutdownHonoured = "korvel daemon stopping (shutdown requested)";

// The file the environment variable `name` names with a Linux path (as
// CTest passes it), as Wine shows it: Z:\... .
fs::path path_from_env(const wchar_t* name);

// A started program; ended (not quit) if it still runs when dropped.
class Started {
 public:
  explicit Started(HANDLE process) : process_(process) {}
  ~Started();
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  DWORD pid() const { return GetProcessId(process_); }
  bool running() const { return WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
  // The exit status, once the program has ended within `limit`.
  std::optional<DWORD> wait(std::chrono::milliseconds limit);

 private:
  HANDLE process_;
};

// Starts `program` with `arguments` in its own directory, its standard output
// and error appended to `output`; nullptr when it cannot be started. With a
// `token`, the program runs with that token instead of this process's.
std::unique_ptr<Started> start_program(const fs::path& program,
                                       const std::vector<std::wstring>& arguments,
                                       const fs::path& output, HANDLE token = nullptr);

// Posts the tray menu's "Quit Korvel (ends all sessions)" to the running
// Korvel; false when none runs.
bool choose_quit();

// Whether the daemon of `data_dir` (its port in config.json) answers a
// fresh nonce with the proof made with the viewer token there. Points this
// process's AppPaths at `data_dir`.
bool daemon_proves_itself(const fs::path& data_dir);

// The process the data directory's daemon.pid names, opened to wait for.
HANDLE open_daemon_process(const fs::path& data_dir);

}  // namespace korvel::test
