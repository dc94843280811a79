// Helpers for the Windows suites, run under Wine. Every test works in a
// directory of its own under %TEMP% and restores what it changes in the
// process (environment variables, AppPaths, timings).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "supervisor/timings.h"
#include "support/common.h"

namespace korvel::test {

namespace fs = std::filesystem;

// A fresh directory, removed with its content when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets an environment variable (or removes it, given nothing) until dropped.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::optional<std::wstring>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> previous_;
};

// Installs fast supervision timings and restores the defaults when dropped;
// clears AppPaths and the quit flag on both ends.
class SupervisionScope {
 public:
  explicit SupervisionScope(const SupervisionTimings& timings);
  ~SupervisionScope();
  SupervisionScope(const SupervisionScope&) = delete;
  SupervisionScope& operator=(const SupervisionScope&) = delete;
};

// Held by every test that reads the known folders while one test breaks
// FOLDERID_LocalAppData on purpose; a named mutex, since CTest runs each
// test in a process of its own.
class KnownFolderLock {
 public:
  KnownFolderLock();
  ~KnownFolderLock();
  KnownFolderLock(const KnownFolderLock&) = delete;
  KnownFolderLock& operator=(const KnownFolderLock&) = delete;

 private:
  void* mutex_;
};

// A program built beside the test executable (the fixtures).
fs::path built_program(const std::string& file_name);

// Starts `program` with `arguments` in its own folder, as Explorer would, its
// standard output and error appended to `output`: the process handle, or
// nullptr when it cannot be started. With a `token`, the program runs with
// that token instead of this process's.
void* start_process(const fs::path& program, const std::vector<std::wstring>& arguments,
                    const fs::path& output, void* token = nullptr);

// The exit status of `process`, once it has ended within `limit`.
std::optional<unsigned long> exit_status_within(void* process, std::chrono::milliseconds limit);

// What Windows itself answers, for expectations that must not come from the
// product's own helpers: the local application data, profile and Start-menu
// programs folders (SHGetKnownFolderPath; nothing when the call fails).
// Readers of the local one that may meet BrokenLocalAppData hold a
// KnownFolderLock.
std::optional<fs::path> known_local_app_data();
std::optional<fs::path> known_profile();
std::optional<fs::path> known_programs();

std::string utf8(const std::wstring& wide);
std::wstring widen(const std::string& utf8);

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// A scripted TCP server on 127.0.0.1: accepts, reads the request head and
// answers what the script returns (nothing: keeps the connection open
// without answering). Connections are served one at a time.
class Listener {
 public:
  using Script = std::function<std::optional<std::string>(const std::string& request)>;
  explicit Listener(Script script);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const;

  static std::string http(int status, const std::string& body);

 private:
  void serve();

  Script script_;
  std::uintptr_t socket_;
  std::uint16_t port_ = 0;
  bool stopping_ = false;  // read by the server thread under lock_
  mutable std::mutex lock_;
  std::vector<std::string> requests_;  // guarded by lock_
  std::vector<std::uintptr_t> held_;   // server thread only
  std::thread thread_;
};

}  // namespace korvel::test
