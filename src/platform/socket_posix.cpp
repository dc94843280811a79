/*
 * Implements the loopback TCP client on POSIX sockets. connect_loopback makes the descriptor,
 * connects in non-blocking mode so that poll can limit the wait, and returns a Socket that is
 * blocking again. From then on the kernel's send and receive timeouts bound each transfer, and
 * calls interrupted by a signal are repeated. A Socket owns its descriptor, with -1 meaning none.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/socket.h"

namespace korvel::platform {
namespace {

bool set_blocking(int fd, bool blocking) {
  // The current flags are read first so that only O_NONBLOCK changes and the other status flags
  // survive.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

bool set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  // Zero would mean no timeout at all.
  if (timeout < std::chrono::milliseconds(1)) timeout = std::chrono::milliseconds(1);
  // Whole seconds and the rest in microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

Socket::Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

Socket::~Socket() { close(); }

void Socket::close() {
  if (handle_ >= 0) ::close(fd_of(handle_));
  // Resetting to -1 makes a second close harmless, as when the destructor runs after a move
  // assignment.
  handle_ = -1;
}

bool Socket::set_receive_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(fd_of(handle_), SO_RCVTIMEO, timeout);
}

bool Socket::set_send_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(fd_of(handle_), SO_SNDTIMEO, timeout);
}

long Socket::send_some(const char* data, std::size_t size) {
  if (size > INT_MAX) size = INT_MAX;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would end the process by default.
    ssize_t n = ::send(fd_of(handle_), data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

long Socket::receive_some(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_of(handle_), buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // On a blocking socket these codes mean that SO_RCVTIMEO ran out, which callers can tell from
    // a real failure.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kReceiveTimedOut;
    return static_cast<long>(n);
  }
}

std::optional<Socket> connect_loopback(std::uint16_t port, std::chrono::milliseconds limit) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::nullopt;
  // The Socket takes over the descriptor at once, so each early return below closes it.
  Socket socket(fd);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  if (!set_blocking(fd, false)) return std::nullopt;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // errno has to be read here, before the fcntl calls in set_blocking can overwrite it.
  bool in_progress = rc != 0 && errno == EINPROGRESS;
  if (rc != 0 && !in_progress) return std::nullopt;
  // The connect under way carries on whatever the mode, so blocking can be restored before the
  // wait.
  if (!set_blocking(fd, true)) return std::nullopt;
  if (!in_progress) return socket;

  pollfd waiter{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&waiter, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  // poll also reports a failed connect as ready; SO_ERROR holds 0 only when the connection was
  // made.
  int pending = 0;
  socklen_t length = sizeof pending;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0) {
    return std::nullopt;
  }
  return socket;
}

}  // namespace korvel::platform
