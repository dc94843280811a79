/*
 * Reads, appends to, replaces and measures files through bare POSIX descriptors, and creates and
 * narrows directories. What is to be read or appended to is checked with fstat on the descriptor
 * already open, so the check and the transfer concern the same file even if the path changes in
 * between. Failures come back as an empty optional, false, -1 or an outcome. Replacing a whole
 * file goes through a temporary one, which must be written, flushed and closed before the rename.
 */
#include "platform/files_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/files.h"

namespace korvel::platform {
namespace {

// A write may take only part of the data: of 10 bytes it may accept 4, and the loop then offers
// the other 6. A call interrupted by a signal is repeated. On false, part of the data may already
// be in the file.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool is_regular(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

int open_for_appending(const std::filesystem::path& file) {
  // Without O_NONBLOCK, opening a FIFO for writing waits for a reader.
  int fd = ::open(file.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW,
                  0600);
  // A FIFO without a reader already fails the open; one that has a reader opens and is turned away
  // by is_regular below.
  if (fd < 0) return -1;
  // O_NONBLOCK was needed only for the open. It is cleared so that the caller, who owns the
  // descriptor, gets ordinary blocking writes.
  int flags = ::fcntl(fd, F_GETFL);
  if (!is_regular(fd) || flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<std::string> read_file(const std::filesystem::path& file) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer. Only a regular
  // file is read; a FIFO or a device would block the read instead.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  if (!is_regular(fd)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The file may be the viewer token: no copy stays behind on the stack.
  wipe_secret(buffer, sizeof buffer);
  return content;
}

// Device 2049, inode 77, size 12 and a change at 5 s and 30 ns give "2049:77:12:5.30". A file
// renamed into place brings another inode, and a rewrite normally moves the time.
std::string identity_of(const struct stat& info) {
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
         std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec);
}

SmallFileRead read_small_file(const std::filesystem::path& file, std::size_t limit) {
  SmallFileRead found;
  struct stat entry {};
  // lstat judges the entry itself, so a link is weighed by who owns the link. Another user's entry
  // is reported before anything is opened.
  if (::lstat(file.c_str(), &entry) != 0) return found;
  if (entry.st_uid != ::getuid() && entry.st_uid != 0) {
    found.outcome = SmallFileRead::Outcome::kOtherOwner;
    found.owner = static_cast<std::uint32_t>(entry.st_uid);
    found.identity = identity_of(entry);
    return found;
  }
  // The user's own link is followed, as the daemon follows it.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return found;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return found;
  }
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    ::close(fd);
    found.outcome = SmallFileRead::Outcome::kTooLarge;
    found.identity = identity_of(info);
    return found;
  }
  // One byte more than the limit tells a file that grew meanwhile.
  std::string content(limit + 1, '\0');
  std::size_t length = 0;
  bool failed = false;
  // With a limit of 100 the buffer holds 101 bytes: an unchanged file of 100 bytes ends at length
  // 100, while one that has grown fills all 101.
  while (length < content.size()) {
    ssize_t n = ::read(fd, content.data() + length, content.size() - length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) {
    wipe_secret(content);
    return found;
  }
  // The identity comes from the fstat made before the read, so it describes the file as it was
  // then, not after a later change.
  settle_small_read(found, content, length, limit, identity_of(info));
  return found;
}

bool append_to_file(const std::filesystem::path& file, std::string_view data) {
  int fd = open_for_appending(file);
  if (fd < 0) return false;
  bool ok = write_all(fd, data);
  ::close(fd);
  return ok;
}

std::optional<std::uint64_t> file_size(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Creates missing parents first, by recursion: with only /a present, /a/b/c makes /a/b and then c.
// A failure on a parent is not looked at, because mkdir below then fails too.
bool create_directories(const std::filesystem::path& dir) {
  if (dir.empty()) return false;
  struct stat info {};
  if (::stat(dir.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
  // The call is qualified because the path argument would otherwise bring in
  // std::filesystem::create_directories and make it ambiguous.
  if (dir.has_parent_path() && dir.parent_path() != dir)
    platform::create_directories(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // Another process may have made the directory since the first stat, and that counts as success;
  // a file of that name does not. errno has to be tested before stat can overwrite it.
  return errno == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// `detail` must not be null: it is filled for every verdict except kPrivate. A missing directory
// counts as private, as create_directories makes new ones with mode 0700.
DirectoryPrivacy make_directory_private(const std::filesystem::path& dir, std::string* detail) {
  // Inspected and changed through one descriptor, so both are about the same
  // directory even if the path is swapped meanwhile.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return DirectoryPrivacy::kPrivate;
    // stat needs no read permission on the directory itself, so it can still name a foreign owner
    // when the open was refused.
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0 && info.st_uid != ::geteuid()) {
      *detail = "owned by uid " + std::to_string(info.st_uid);
      return DirectoryPrivacy::kForeignOwner;
    }
    *detail = os_error_text(error);
    return DirectoryPrivacy::kUnknown;
  }
  struct stat info {};
  DirectoryPrivacy verdict = DirectoryPrivacy::kPrivate;
  if (::fstat(fd, &info) != 0) {
    *detail = os_error_text(errno);
    verdict = DirectoryPrivacy::kUnknown;
  } else if (info.st_uid != ::geteuid()) {
    *detail = "owned by uid " + std::to_string(info.st_uid);
    verdict = DirectoryPrivacy::kForeignOwner;
  } else if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    if (::fchmod(fd, 0700) == 0) {
      *detail = std::string("mode was ") + mode;
      verdict = DirectoryPrivacy::kTightened;
    } else {
      *detail = std::string("mode ") + mode + ": " + os_error_text(errno);
      verdict = DirectoryPrivacy::kUnknown;
    }
  }
  ::close(fd);
  return verdict;
}

// A link whose target is missing still counts as an entry, since lstat does not follow it.
bool entry_exists(const std::filesystem::path& entry) {
  struct stat info {};
  return ::lstat(entry.c_str(), &info) == 0;
}

// Readers of `file` see either the old content or the new, never a half-written mix. The temporary
// name extends the target's own, which keeps both in one directory and so within reach of rename.
bool write_file_atomically(const std::filesystem::path& file, std::string_view data) {
  std::uint8_t salt[6];
  if (!fill_random(salt)) return false;
  std::string suffix = ".tmp-";
  // Only the low four bits of each byte are used: 0xA7 gives "7", so the six bytes give six hex
  // digits.
  for (std::uint8_t b : salt) suffix += "0123456789abcdef"[b & 15];
  std::filesystem::path temp = file;
  temp += suffix;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, data) && ::fsync(fd) == 0;
  // close stands first so that it runs even after a failed write; an error it reports also stops
  // the rename.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), file.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

}  // namespace korvel::platform
