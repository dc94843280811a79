/*
 * Gives the Windows tests their scratch directories, temporary process state, child processes and
 * local TCP servers. The scope types change something in their constructor and undo it in their
 * destructor, so tests rely on the order in which these objects are destroyed. A Listener runs its
 * script on a thread of its own and shares its stop flag and recorded requests with the test under
 * one lock. The functions that start and await programs pass raw process handles, which stay the
 * caller's to close.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <winsock2.h>
// windows.h first: the other system headers rely on its types.
#include <knownfolders.h>
#include <shlobj.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "common/utf8.h"
#include "platform/crypto.h"
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/process_win32.h"
#include "supervisor/app_paths.h"
#include "supervisor/launch.h"

namespace korvel::test {
namespace {

// Runs once per process and has no matching cleanup, so Winsock stays up whatever other startups
// and cleanups a test pairs.
void start_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Reads until the blank line that ends the headers. On a close, an error or 2 s of silence it
// returns what has arrived, perhaps nothing. The limit holds for each recv, not for the whole
// head.
std::string receive_head(SOCKET s) {
  DWORD timeout = 2000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  std::string request;
  char buffer[4096];
  // Searches all that was received, since the blank line may be split between two reads.
  while (request.find("\r\n\r\n") == std::string::npos) {
    int n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  return request;
}

// One pass over `dir`: deletes what it lists, then the directory itself.
bool remove_tree_once(const fs::path& dir) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((dir / L"*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const fs::path child = dir / name;
      // A linked directory is removed as an entry and never entered, so what it points to outside
      // the tree keeps its content.
      const bool linked = (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !linked) {
        remove_tree_once(child);
      } else if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveDirectoryW(child.c_str());
      } else {
        // DeleteFileW refuses a read-only file, so the attribute is cleared first.
        SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(child.c_str());
      }
    } while (FindNextFileW(find, &entry));
    // Closed before the removal below: a directory does not go while a handle to it is open.
    FindClose(find);
  }
  // Failures on children are not tracked, because a directory with anything left in it fails here.
  // One that is already gone counts as removed.
  if (RemoveDirectoryW(dir.c_str())) return true;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace

TempDir::TempDir() {
  wchar_t temp[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, temp);
  std::uint8_t salt[8];
  platform::fill_random(salt);
  std::wstring name = L"korvel-test-";
  // Each random byte gives one hex digit from its low four bits: 0xAB adds "b". Eight bytes make
  // eight digits.
  for (std::uint8_t b : salt) name += L"0123456789abcdef"[b & 15];
  path_ = fs::path(std::wstring(temp, length)) / name;
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // Not std::filesystem::remove_all: under Wine a file whose last handle is
  // still being closed (a killed child's log) stays listed for a moment
  // after it is deleted, and that removal then loops on it for ever. Here a
  // file held a little longer only costs another pass, and a directory that
  // cannot go within the limit is left to the prefix's own removal.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!remove_tree_once(path_) && std::chrono::steady_clock::now() < deadline) {
    Sleep(20);
  }
}

// The old value is read before it is overwritten. A variable that was not set leaves previous_
// empty, and the destructor then removes it again.
ScopedEnv::ScopedEnv(const wchar_t* name, const std::optional<std::wstring>& value) : name_(name) {
  if (auto old = platform::get_env_path(utf8(name).c_str())) previous_ = old->native();
  SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
}

ScopedEnv::~ScopedEnv() {
  SetEnvironmentVariableW(name_.c_str(), previous_ ? previous_->c_str() : nullptr);
}

SupervisionScope::SupervisionScope(const SupervisionTimings& timings) {
  set_timings_for_testing(timings);
  set_app_paths_for_testing({});
  quitting = false;
  launching = false;
}

SupervisionScope::~SupervisionScope() {
  // First, while the test's AppPaths and timings are still in force.
  kill_spawned_daemon();
  set_app_paths_for_testing({});
  set_timings_for_testing(SupervisionTimings{});
  quitting = false;
  launching = false;
}

KnownFolderLock::KnownFolderLock()
    : mutex_(CreateMutexW(nullptr, FALSE, L"Local\\korvel-test-known-folders")) {
  // Created unowned, then waited for without a limit. If a holder's process died, the wait still
  // ends and passes on ownership.
  WaitForSingleObject(mutex_, INFINITE);
}

KnownFolderLock::~KnownFolderLock() {
  // A mutex can be released only by the thread that took it, so the lock must be dropped on the
  // thread that made it.
  ReleaseMutex(mutex_);
  CloseHandle(mutex_);
}

fs::path built_program(const std::string& file_name) {
  return platform::current_executable_path()->parent_path() / file_name;
}

void* start_process(const fs::path& program, const std::vector<std::wstring>& arguments,
                    const fs::path& output, void* token) {
  std::wstring command_line = platform::build_command_line(program.native(), arguments);
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  // With append access alone, every write lands at the end of the file. Sharing lets others read
  // and write it while the program runs.
  HANDLE out = CreateFileW(output.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inheritable, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return nullptr;
  // Only the output file goes to the program: an inherited socket of the
  // test's would keep a port open that the test means to close.
  SIZE_T size = 0;
  // This first call is meant to fail: it only reports the size the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  InitializeProcThreadAttributeList(attributes, 1, 0, &size);
  // The list keeps a pointer to `out`, not a copy, so `out` must live until the list is deleted.
  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &out, sizeof out,
                            nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = out;
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  const fs::path directory = program.parent_path();
  // The command line is passed as a writable buffer because CreateProcessW may change it.
  const BOOL ok =
      token != nullptr
          ? CreateProcessAsUserW(token, program.c_str(), command_line.data(), nullptr, nullptr,
                                 TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr, directory.c_str(),
                                 &startup.StartupInfo, &info)
          : CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                           EXTENDED_STARTUPINFO_PRESENT, nullptr, directory.c_str(),
                           &startup.StartupInfo, &info);
  DeleteProcThreadAttributeList(attributes);
  // The child has its own inherited handle by now, so this one is closed whether or not the start
  // succeeded.
  CloseHandle(out);
  if (!ok) return nullptr;
  CloseHandle(info.hThread);
  return info.hProcess;
}

// Neither ends the process nor closes its handle when the limit passes, so the caller can wait
// again.
std::optional<unsigned long> exit_status_within(void* process, std::chrono::milliseconds limit) {
  if (WaitForSingleObject(process, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD status = 0;
  GetExitCodeProcess(process, &status);
  return status;
}

namespace {

std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::optional<fs::path> result;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path))) result = fs::path(path);
  // Called after a failure too; freeing a null pointer does nothing.
  CoTaskMemFree(path);
  return result;
}

}  // namespace

std::optional<fs::path> known_local_app_data() { return known_folder(FOLDERID_LocalAppData); }

std::optional<fs::path> known_profile() { return known_folder(FOLDERID_Profile); }

std::optional<fs::path> known_programs() { return known_folder(FOLDERID_Programs); }

std::string utf8(const std::wstring& wide) { return utf16_to_utf8(wide); }

std::wstring widen(const std::string& utf8) { return utf8_to_utf16(utf8); }

// Binding to port 0 lets the system choose a port, which getsockname then reads back. The socket
// is closed before the return, so nothing listens there, but another program may take the port.
std::uint16_t free_port() {
  start_winsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  closesocket(s);
  return ntohs(address.sin_port);
}

std::string Listener::http(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

Listener::Listener(Script script) : script_(std::move(script)) {
  start_winsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  socket_ = s;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(s, 16) != 0) {
    // Every test that sets up a listener needs it: one that goes on without
    // it would pass without ever meeting the program it is about.
    ADD_FAILURE() << "cannot listen on 127.0.0.1: " << platform::os_error_text(WSAGetLastError());
    return;
  }
  int length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, since serve() uses socket_ and the test may ask for the port at once.
  thread_ = std::thread([this] { serve(); });
}

Listener::~Listener() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  // The thread must have ended before the listening socket is closed under it. It sees the flag
  // within about 50 ms when idle, later if it is still reading a request.
  if (thread_.joinable()) thread_.join();
  closesocket(static_cast<SOCKET>(socket_));
}

std::vector<std::string> Listener::requests() const {
  // Returns a copy, as the server thread may be adding to the list.
  std::lock_guard lock(lock_);
  return requests_;
}

void Listener::serve() {
  const SOCKET listening = static_cast<SOCKET>(socket_);
  for (;;) {
    {
      std::lock_guard lock(lock_);
      if (stopping_) break;
    }
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listening, &ready);
    // 50 ms, so that the loop comes back to the stop flag even if nobody connects.
    timeval wait{0, 50'000};
    if (select(0, &ready, nullptr, nullptr, &wait) <= 0) continue;
    SOCKET client = accept(listening, nullptr, nullptr);
    if (client == INVALID_SOCKET) continue;
    std::string request = receive_head(client);
    {
      std::lock_guard lock(lock_);
      // Recorded before the answer is sent: a client that has its answer finds its request in the
      // list.
      requests_.push_back(request);
    }
    // Runs on the server thread without the lock, so a script may call requests(), but what it
    // captures must outlive the Listener.
    auto answer = script_(request);
    if (!answer) {
      held_.push_back(client);
      continue;
    }
    send(client, answer->data(), static_cast<int>(answer->size()), 0);
    shutdown(client, SD_SEND);
    closesocket(client);
  }
  // Unanswered clients stay open until here, so they see silence and not a close.
  for (auto s : held_) closesocket(static_cast<SOCKET>(s));
}

}  // namespace korvel::test
