/*
 * Implements the loopback TCP client on Winsock. connect_loopback first makes sure Winsock is
 * running, then opens a socket that children do not inherit, connects in non-blocking mode so that
 * select can limit the wait, and returns it in blocking mode. Later transfers are bounded by the
 * timeouts set on the socket. A Socket owns its handle, with kNoSocket marking one that was closed
 * or moved from.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "platform/socket.h"

namespace korvel::platform {
namespace {

// SOCKET is unsigned, and 0 is not the invalid value, so emptiness is tested against
// INVALID_SOCKET converted to the stored type.
constexpr std::intptr_t kNoSocket = static_cast<std::intptr_t>(INVALID_SOCKET);

// Winsock is started once per process, by whichever thread gets here first,
// and never cleaned up: sockets may be in use until the process ends.
bool winsock_ready() {
  static std::once_flag once;
  static bool ready = false;
  // Threads arriving during the start wait in call_once, so they read the finished result. A
  // failed start is remembered too: later calls return false without trying again.
  std::call_once(once, [] {
    WSADATA data{};
    ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ready;
}

SOCKET socket_of(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

bool set_blocking(SOCKET s, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  return ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

bool set_timeout(SOCKET s, int option, std::chrono::milliseconds timeout) {
  // Winsock takes the timeout as a DWORD of milliseconds; zero would mean
  // no timeout at all.
  DWORD ms = static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(timeout.count(), 1));
  return setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&ms), sizeof ms) == 0;
}

SOCKET open_socket() {
  // WSA_FLAG_OVERLAPPED is needed because the SO_RCVTIMEO and SO_SNDTIMEO timeouts work properly
  // only on overlapped sockets made by WSASocketW.
  SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  // Only WSAEINVAL, the answer to an unknown flag, leads to the second attempt; other errors go
  // straight back to the caller.
  if (s != INVALID_SOCKET || WSAGetLastError() != WSAEINVAL) return s;
  // Systems without WSA_FLAG_NO_HANDLE_INHERIT: clear the flag right after.
  s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) return s;
  // A socket whose inherit flag cannot be cleared is closed and reported as a failure, so
  // connect_loopback never returns an inheritable one.
  if (!SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0)) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

}  // namespace

Socket::Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoSocket; }

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // The old socket is closed before the new handle is taken; the self-assignment test above
    // keeps this from closing the handle being moved.
    close();
    handle_ = other.handle_;
    other.handle_ = kNoSocket;
  }
  return *this;
}

Socket::~Socket() { close(); }

void Socket::close() {
  if (handle_ != kNoSocket) closesocket(socket_of(handle_));
  handle_ = kNoSocket;
}

bool Socket::set_receive_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(socket_of(handle_), SO_RCVTIMEO, timeout);
}

bool Socket::set_send_timeout(std::chrono::milliseconds timeout) {
  return set_timeout(socket_of(handle_), SO_SNDTIMEO, timeout);
}

long Socket::send_some(const char* data, std::size_t size) {
  // Winsock takes the length as an int, so a larger buffer is cut to INT_MAX and the caller sends
  // the remainder in further calls.
  if (size > INT_MAX) size = INT_MAX;
  for (;;) {
    int n = ::send(socket_of(handle_), data, static_cast<int>(size), 0);
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEINTR) continue;
    return n == SOCKET_ERROR ? -1 : n;
  }
}

long Socket::receive_some(char* buffer, std::size_t size) {
  if (size > INT_MAX) size = INT_MAX;
  for (;;) {
    int n = ::recv(socket_of(handle_), buffer, static_cast<int>(size), 0);
    // This covers 0 as well, which tells the caller that the peer closed the connection.
    if (n != SOCKET_ERROR) return n;
    // The error code is saved once because it is compared twice, and another Winsock call could
    // replace it.
    const int error = WSAGetLastError();
    if (error == WSAEINTR) continue;
    return error == WSAETIMEDOUT ? kReceiveTimedOut : -1;
  }
}

std::optional<Socket> connect_loopback(std::uint16_t port, std::chrono::milliseconds limit) {
  if (!winsock_ready()) return std::nullopt;
  SOCKET s = open_socket();
  if (s == INVALID_SOCKET) return std::nullopt;
  // From here the Socket owns the handle, so the early returns need no closesocket.
  Socket socket(static_cast<std::intptr_t>(s));

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  if (!set_blocking(s, false)) return std::nullopt;
  int rc = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Winsock reports a connect that is still under way as WSAEWOULDBLOCK, where POSIX uses
  // EINPROGRESS. The code is read before set_blocking makes another Winsock call.
  bool in_progress = rc == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK;
  if (rc == SOCKET_ERROR && !in_progress) return std::nullopt;
  if (!set_blocking(s, true)) return std::nullopt;
  if (!in_progress) return socket;

  // A refused connect shows up in the exception set, not the write set.
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  timeval wait{};
  // The limit is split into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec 500000.
  wait.tv_sec = static_cast<long>(limit.count() / 1000);
  wait.tv_usec = static_cast<long>((limit.count() % 1000) * 1000);
  // Winsock ignores the first argument. On return the sets hold only the sockets that are ready,
  // and a result of 0 means the limit ran out.
  int ready = ::select(0, nullptr, &writable, &failed, &wait);
  if (ready == SOCKET_ERROR || ready == 0) return std::nullopt;
  // A writable socket has connected. Otherwise only the exception set can have ended the wait, and
  // SO_ERROR tells why.
  if (!FD_ISSET(s, &writable)) {
    int pending = 0;
    int length = sizeof pending;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &length) != 0 ||
        pending != 0) {
      return std::nullopt;
    }
  }
  return socket;
}

}  // namespace korvel::platform
