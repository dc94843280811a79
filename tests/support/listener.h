// A scripted TCP server on 127.0.0.1 for client tests: it accepts, reads the
// request head, and answers as the test says. Connections are served one at
// a time on the listener's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvel::test {

struct Answer {
  std::optional<std::string> bytes;  // nothing: never answer
  bool keep_open = false;            // leave the connection open after answering
};

class Listener {
 public:
  using Script = std::function<Answer(const std::string& request)>;

  // Listens on `port` (0: any free port). A port that cannot be had fails
  // the running test, and port() stays 0.
  explicit Listener(Script script, std::uint16_t port = 0);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() const;
  // Stops accepting and closes every connection; the port becomes free.
  void stop();

  // An HTTP answer with Content-Length, closed after sending.
  static Answer http(int status, const std::string& body, const std::string& headers = "");

 private:
  void serve();

  Script script_;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex lock_;
  std::vector<std::string> requests_;  // guarded by lock_
  std::vector<int> held_;              // connections kept open; listener thread only
  std::thread thread_;
};

}  // namespace korvel::test
