// Child processes: the session daemon, the kill helper and the URL opener.
// A Process record belongs to one owner; the free functions are thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvel::platform {

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::filesystem::path> arguments;
  // Added to the inherited environment, replacing a variable of that name.
  std::optional<std::pair<std::string, std::filesystem::path>> extra_env;
  std::optional<std::filesystem::path> working_dir;
  // Standard output and error are appended to this file when it can be
  // opened; otherwise they are inherited.
  std::optional<std::filesystem::path> output_file;
};

// A started process. Dropping the record releases its handles without ending
// the process; on POSIX the exit is still reaped, so no zombie is left.
class Process {
 public:
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  std::uint32_t pid() const { return pid_; }

  // True while the process runs; false once it ended or its state cannot be
  // read. Never blocks.
  bool running();

  // Ends the process forcibly (SIGKILL / TerminateProcess with exit code 1).
  // A process that already ended is no error.
  void kill();

  // Blocks until the process has ended and collects its exit.
  void wait();

 private:
  friend struct ProcessAccess;
  Process(std::intptr_t handle, std::intptr_t thread_handle, std::uint32_t pid)
      : handle_(handle), thread_handle_(thread_handle), pid_(pid) {}
  void release();

  std::intptr_t handle_;
  std::intptr_t thread_handle_;
  std::uint32_t pid_;
  bool reaped_ = false;
};

struct SpawnResult {
  std::optional<Process> process;
  std::string error;  // "{} (os error {})" when process is empty
};

// Starts the program in its own session without a console window; only the
// standard descriptors are inherited.
SpawnResult spawn_process(const SpawnRequest& request);

// Ends the process `pid` only if it is this user's daemon: its image is the
// Node.js runtime (on Linux also: it belongs to this user and runs a
// daemon.mjs), and waits for the kill tool where one is used. The reason
// when the process was found and refused; nothing when it was ended, was
// already gone, or the kill tool decides (Windows). Other failures are ignored.
std::optional<std::string> kill_node_process(std::uint32_t pid);

// Starts a program found on the search path with `arguments`, neither waiting
// for it nor leaving a zombie. False when it cannot be started.
bool start_detached(const std::string& program, const std::vector<std::string>& arguments);

}  // namespace korvel::platform
