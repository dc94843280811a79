// Per-test directories and helpers. Every test gets a private temporary root
// with its own home, data directory and daemon directory; nothing touches the
// user's files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "supervisor/timings.h"
#include "support/common.h"

namespace korvel::test {

namespace fs = std::filesystem;

class TestDirs {
 public:
  TestDirs();
  ~TestDirs();
  TestDirs(const TestDirs&) = delete;
  TestDirs& operator=(const TestDirs&) = delete;

  fs::path root;
  fs::path home;
  fs::path data_dir;    // <root>/data/Loomstead, created
  fs::path daemon_dir;  // <root>/daemon, created

  // Installs AppPaths pointing at data_dir and daemon_dir.
  void use(bool with_daemon_dir = true) const;
  void write_port(std::uint16_t port) const;
  // daemon_dir/node -> the system's Node.js, daemon_dir/daemon.mjs a copy of `script`.
  void install_daemon(const fs::path& script) const;
  void install_reference_daemon() const;
  std::string log() const;  // daemon.log, or empty
};

std::uint16_t free_port();

// Waits up to `limit` for nothing to listen on 127.0.0.1:`port`. For the
// tests that need the default port 7440, which other programs on a shared
// machine (another checkout's test run) may hold for a while.
bool wait_until_port_is_free(std::uint16_t port,
                             std::chrono::milliseconds limit = std::chrono::minutes(3));

fs::path fixture(const std::string& name);

// Whether the tests run under CI (CI=true), which runs them as root.
bool running_in_ci();

}  // namespace korvel::test

// Skips a test that needs root where it cannot have it; under CI, where it
// runs as root, such a skip would hide that the test never ran, so it fails.
#define KORVEL_SKIP_NEEDING_ROOT(why)                                                \
  do {                                                                               \
    if (::korvel::test::running_in_ci()) FAIL() << (why) << ", and CI runs as root"; \
    GTEST_SKIP() << (why);                                                           \
  } while (false)

namespace korvel::test {

// Processes running `script_dir`/daemon.mjs, plus our own unreaped children.
int count_node_processes_in(const fs::path& script_dir);

// This process's children that are not reaped yet, running or ended, but for
// those whose command line holds `except`: none left means that whatever the
// code under test started has done all it will do.
int count_children(const std::string& except = {});

}  // namespace korvel::test

namespace korvel::test {

// SIGKILLs every process whose command line names `dir` (the test's daemons).
void kill_processes_in(const fs::path& dir);

// Starts `script` with node directly (not through the supervisor), with
// LOOMSTEAD_HOME set, output into <data_dir>/fixture.log. Returns its pid.
int start_node(const TestDirs& dirs, const fs::path& script);

}  // namespace korvel::test
