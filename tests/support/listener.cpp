#include "support/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvel::test {
namespace {

std::string read_request_head(int fd) {
  std::string request;
  char buffer[4096];
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Body bytes are included only if they arrive in the same read as the end of the head. A close,
  // an error or two seconds of silence returns what came so far.
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  return request;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

Answer Listener::http(int status, const std::string& body, const std::string& headers) {
  // Each line in `headers` must bring its own CRLF. Status 200 with body "ok" gives "HTTP/1.1 200
  // X", then "Content-Length: 2".
  return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n" + headers + "Connection: close\r\n\r\n" + body,
          false};
}

Listener::Listener(Script script, std::uint16_t port) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    // Every test that sets up a listener needs it: one that goes on without
    // it would pass without ever meeting the program it is about.
    ADD_FAILURE() << "cannot listen on 127.0.0.1:" << port << ": " << std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  // With port 0 the system picks a free port, so the real one is read back.
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  if (::pipe2(wake_fd_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this] { serve(); });
}

Listener::~Listener() { stop(); }

void Listener::stop() {
  if (thread_.joinable()) {
    char byte = 0;
    // A full pipe has woken the thread already.
    if (::write(wake_fd_[1], &byte, 1) < 0) {
    }
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_fd_[0], wake_fd_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  listen_fd_ = wake_fd_[0] = wake_fd_[1] = -1;
}

std::vector<std::string> Listener::requests() const {
  std::lock_guard lock(lock_);
  return requests_;
}

void Listener::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) break;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request = read_request_head(fd);
    {
      std::lock_guard lock(lock_);
      requests_.push_back(request);
    }
    Answer answer = script_(request);
    if (answer.bytes) send_all(fd, *answer.bytes);
    if (!answer.bytes || answer.keep_open) {
      // Held open so that the client meets silence rather than a close, until the loop ends.
      held_.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  for (int fd : held_) ::close(fd);
  held_.clear();
}

}  // namespace korvel::test
