/*
 * Does the same file work as the POSIX side through Win32 handles: bounded and unbounded reads,
 * appends, replacement by way of a temporary file, and directory creation. Most functions hold
 * their handle in a small owning class that closes it on every return, while open_for_appending
 * hands out a raw handle that its caller must close. Reads and appends first make sure that the
 * handle is a file on disk. Sizes and counts need care throughout, because the system passes them
 * as 32-bit values or halves.
 */
#include <windows.h>

#include <algorithm>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/files_win32.h"

namespace korvel::platform {
namespace {

// Other programs may read, append to, rename and delete a file while we hold it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Sole owner of a handle. Copying is ruled out because two copies would both close it, and the
// second close could hit an unrelated handle that has since been given the same value.
class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() {
    if (valid()) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // Both values are tested because Win32 calls differ in how they report failure: CreateFileW
  // returns INVALID_HANDLE_VALUE, others return null.
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  // Closes now, reporting whether the close succeeded.
  bool close() {
    HANDLE h = handle_;
    // Cleared before the close, so the destructor does not close the handle a second time.
    handle_ = INVALID_HANDLE_VALUE;
    return CloseHandle(h) != FALSE;
  }

 private:
  HANDLE handle_;
};

bool write_all(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    // WriteFile takes a 32-bit count. A plain cast would turn 5 GiB into 1 GiB; with this cap 3
    // GiB goes out in three calls of 1 GiB each.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    // A write that succeeds but takes nothing counts as failure, or the loop would never end.
    if (!WriteFile(file, data.data(), chunk, &written, nullptr) || written == 0) return false;
    data.remove_prefix(written);
  }
  return true;
}

bool directory_exists(const std::filesystem::path& dir) {
  DWORD attributes = GetFileAttributesW(dir.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Volume, file index, size and last write time, joined by colons. The file index plays the part
// that the inode has on POSIX.
std::string identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
  const auto wide = [](DWORD high, DWORD low) {
    // Widened before the shift, since a DWORD has only 32 bits: high 1 and low 5 give 4294967301.
    return std::to_string((static_cast<std::uint64_t>(high) << 32) | low);
  };
  return std::to_string(info.dwVolumeSerialNumber) + ":" +
         wide(info.nFileIndexHigh, info.nFileIndexLow) + ":" +
         wide(info.nFileSizeHigh, info.nFileSizeLow) + ":" +
         wide(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
}

}  // namespace

HANDLE open_for_appending(const std::filesystem::path& file, bool inheritable) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, inheritable ? TRUE : FALSE};
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end,
  // whoever else appends meanwhile.
  HANDLE handle =
      CreateFileW(file.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, kShareAll, &attributes,
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return handle;
  BY_HANDLE_FILE_INFORMATION info{};
  // The open did not follow a link, so the attributes read here are those of the link itself and
  // give it away. Reading them is why FILE_READ_ATTRIBUTES was asked for above.
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    CloseHandle(handle);
    return INVALID_HANDLE_VALUE;
  }
  return handle;
}

namespace {

// Collects the file in pieces until a read returns nothing, with no size known beforehand: 20000
// bytes arrive as 8192, 8192 and 3616, followed by an empty read.
std::optional<std::string> read_whole(HANDLE file) {
  std::string content;
  char buffer[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      wipe_secret(buffer, sizeof buffer);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, n);
  }
  // The file may be the viewer token: no copy stays behind on the stack.
  wipe_secret(buffer, sizeof buffer);
  return content;
}

}  // namespace

// `found` goes back as constructed when the file cannot be opened, inspected or read. A file known
// to be too large is reported with its identity and without reading it.
SmallFileRead read_small_file(const std::filesystem::path& file, std::size_t limit) {
  SmallFileRead found;
  Handle handle(CreateFileW(file.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!handle.valid() || GetFileType(handle.get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(handle.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return found;
  }
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                             info.nFileSizeLow;
  if (size > limit) {
    found.outcome = SmallFileRead::Outcome::kTooLarge;
    found.identity = identity_of(info);
    return found;
  }
  // One byte more than the limit tells a file that grew meanwhile.
  std::string content(limit + 1, '\0');
  std::size_t length = 0;
  bool failed = false;
  // A file of exactly `limit` bytes leaves one byte of room and ends on an empty read; a full
  // buffer means that it grew after its size was taken.
  while (length < content.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(content.size() - length, 1u << 30));
    if (!ReadFile(handle.get(), content.data() + length, want, &n, nullptr)) failed = true;
    if (failed || n == 0) break;
    length += n;
  }
  if (failed) {
    wipe_secret(content);
    return found;
  }
  settle_small_read(found, content, length, limit, identity_of(info));
  return found;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  Handle handle(CreateFileW(file.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  // Only a file on disk: reading a pipe or a device could wait for ever.
  if (!handle.valid() || GetFileType(handle.get()) != FILE_TYPE_DISK) return std::nullopt;
  return read_whole(handle.get());
}

// The file is created even when `data` is empty, because the open alone does that.
bool append_to_file(const std::filesystem::path& file, std::string_view data) {
  Handle handle(open_for_appending(file, false));
  if (!handle.valid()) return false;
  return write_all(handle.get(), data);
}

std::optional<std::uint64_t> file_size(const std::filesystem::path& file) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &info)) return std::nullopt;
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

// Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy,
// which others could see half done.
bool rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

bool create_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return false;
  if (directory_exists(dir)) return true;
  // A root ("C:\", "\\server\share\") has no parent to create.
  if (dir.has_relative_path()) {
    auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) platform::create_directories(parent);
  }
  // Directories inherit the ACL of their parent, which under the user's
  // profile already admits only the user and the system.
  if (CreateDirectoryW(dir.c_str(), nullptr)) return true;
  // Covers another process making the directory first. A file of that name gives the same error,
  // hence the second test; GetLastError has to come before any further call.
  return GetLastError() == ERROR_ALREADY_EXISTS && directory_exists(dir);
}

DirectoryPrivacy make_directory_private(const std::filesystem::path&, std::string*) {
  // The data directory under the user's profile inherits an ACL that admits
  // only the user, the system and administrators.
  return DirectoryPrivacy::kPrivate;
}

// Any failure to read the attributes counts as absent.
bool entry_exists(const std::filesystem::path& entry) {
  return GetFileAttributesW(entry.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool write_file_atomically(const std::filesystem::path& file, std::string_view data) {
  std::uint8_t salt[6];
  if (!fill_random(salt)) return false;
  std::wstring suffix = L".tmp-";
  for (std::uint8_t b : salt) suffix += L"0123456789abcdef"[b & 15];
  std::filesystem::path temp = file;
  temp += suffix;
  // CREATE_NEW refuses a name already taken, so nobody's existing file is overwritten. Sharing is
  // 0: nobody else can open the file while it is being filled.
  Handle handle(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) return false;
  bool ok = write_all(handle.get(), data) && FlushFileBuffers(handle.get());
  // Closed before the move, which the handle's lack of sharing would otherwise block. The close
  // stands first in the expression so that it also happens after a failed write, letting
  // DeleteFileW remove the file.
  ok = handle.close() && ok;
  if (ok &&
      MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  DeleteFileW(temp.c_str());
  return false;
}

}  // namespace korvel::platform
