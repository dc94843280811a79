// IPv4 TCP client sockets on the loopback address. A Socket is owned by one
// thread at a time; separate sockets may be used from any threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvel::platform {

inline constexpr long kReceiveTimedOut = -2;

class Socket {
 public:
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool set_receive_timeout(std::chrono::milliseconds timeout);
  bool set_send_timeout(std::chrono::milliseconds timeout);

  // Bytes accepted by one send call (at most INT32_MAX), or -1 on failure
  // (a send timeout included).
  long send_some(const char* data, std::size_t size);

  // Bytes received by one receive call, 0 when the peer closed,
  // kReceiveTimedOut when the receive timeout ran out first, -1 on any other
  // failure. An interrupted call is repeated.
  long receive_some(char* buffer, std::size_t size);

 private:
  friend std::optional<Socket> connect_loopback(std::uint16_t, std::chrono::milliseconds);
  explicit Socket(std::intptr_t handle) : handle_(handle) {}
  void close();

  std::intptr_t handle_;
};

// Connects to 127.0.0.1:`port`, giving up after `limit`. The socket is not
// inherited by child processes. Nothing when no connection was established.
std::optional<Socket> connect_loopback(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace korvel::platform
