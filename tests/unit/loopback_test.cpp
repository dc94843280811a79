#include "daemon_client/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/listener.h"
#include "support/test_env.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::Listener;

TEST(LoopbackAnswer, StatusLineRule) {
  static const struct {
    std::string answer;
    int status;  // -1: ExchangeFailed
    std::string body;
  } cases[] = {
      {"HTTP/1.0 404 Not Found\r\n\r\n", 404, ""},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":1}", 200, "{\"a\":1}"},
      {"HTTP/1.1 200 OK\r\nX: y\r\n", 200, ""},
      {"HTTP/1.1 200", 200, ""},
      {"HTTP/1.x?204\r\n\r\nbody\r\n\r\nmore", 204, "body\r\n\r\nmore"},
      {"HTTP/1.1 20", -1, ""},
      {"HTTP/2 200 OK\r\n\r\n", -1, ""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", -1, ""},
      {"http/1.1 200 OK\r\n\r\n", -1, ""},
      {"SSH-2.0-OpenSSH_9.2\r\n", -1, ""},
      {"", -1, ""},
      {"HTTP/1.1 200 OK\r\n\r\n\xFFok", 200, "\xEF\xBF\xBDok"},
  };
  for (const auto& c : cases) {
    auto result = parse_loopback_answer(c.answer);
    if (c.status < 0) {
      EXPECT_EQ(std::get_if<LoopbackFailure>(&result) != nullptr, true) << c.answer;
      if (auto* f = std::get_if<LoopbackFailure>(&result)) {
        EXPECT_EQ(*f, LoopbackFailure::ExchangeFailed);
      }
    } else {
      auto* r = std::get_if<LoopbackResponse>(&result);
      ASSERT_NE(r, nullptr) << c.answer;
      EXPECT_EQ(r->status, c.status) << c.answer;
      EXPECT_EQ(r->body, c.body) << c.answer;
    }
  }
}

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_timings_for_testing(test::fast_timings());
    dirs_.use();
  }
  LoopbackResult request_from(Listener& listener, std::chrono::milliseconds timeout = 1s) {
    dirs_.write_port(listener.port());
    return loopback_request("POST", "/api/login-code", "Authorization: Bearer t\r\n", timeout);
  }
  test::TestDirs dirs_;
};

TEST_F(LoopbackTest, SendsTheExactRequestAndReadsTheBody) {
  Listener listener([](const std::string&) { return Listener::http(200, "{\"code\":\"x\"}"); });
  auto result = request_from(listener);
  auto* response = std::get_if<LoopbackResponse>(&result);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "{\"code\":\"x\"}");
  ASSERT_EQ(listener.requests().size(), 1u);
  EXPECT_EQ(listener.requests()[0],
            "POST /api/login-code HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(listener.port()) +
                "\r\nAuthorization: Bearer t\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n");
}

TEST_F(LoopbackTest, NothingListeningIsConnectFailed) {
  dirs_.write_port(test::free_port());
  auto result = loopback_request("GET", "/", "", 1s);
  ASSERT_TRUE(std::holds_alternative<LoopbackFailure>(result));
  EXPECT_EQ(std::get<LoopbackFailure>(result), LoopbackFailure::ConnectFailed);
}

TEST_F(LoopbackTest, ListenersThatDoNotSpeakHttp) {
  static const struct {
    const char* name;
    Answer answer;
  } cases[] = {
      {"silent", {std::nullopt, false}},
      {"closes at once", {"", false}},
      {"ssh banner", {"SSH-2.0-OpenSSH_9.2p1\r\n", false}},
      {"http/2", {"HTTP/2 200\r\n\r\n", false}},
  };
  for (const auto& c : cases) {
    Listener listener([&](const std::string&) { return c.answer; });
    auto result = request_from(listener, 300ms);
    ASSERT_TRUE(std::holds_alternative<LoopbackFailure>(result)) << c.name;
    EXPECT_EQ(std::get<LoopbackFailure>(result), LoopbackFailure::ExchangeFailed) << c.name;
  }
}

// Serves one connection: reads the request, then sends `answer` one byte
// every `pause`, and holds the connection until the client lets go.
class Trickler {
 public:
  Trickler(std::string answer, std::chrono::milliseconds pause) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listener";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, answer, pause] {
      int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      char head[4096];
      (void)::recv(connection, head, sizeof head, 0);
      for (char byte : answer) {
        if (::send(connection, &byte, 1, MSG_NOSIGNAL) != 1 || stop_.load()) break;
        std::this_thread::sleep_for(pause);
      }
      while (!stop_.load() && ::send(connection, "", 0, MSG_NOSIGNAL) == 0 &&
             ::recv(connection, head, sizeof head, MSG_DONTWAIT) != 0) {
        std::this_thread::sleep_for(pause);
      }
      ::close(connection);
    });
  }
  ~Trickler() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The read timeout bounds the whole answer, not each receive: an answer that
// has not been completed and closed by then fails, however it trickles in.
TEST_F(LoopbackTest, AnAnswerUnfinishedAtTheReadDeadlineFails) {
  // Long enough that a limit on each receive would still be reading it at
  // ten seconds, far past the upper bound below even on a loaded machine.
  const std::string answer = Listener::http(200, std::string(2000, 'x')).bytes.value();
  static const struct {
    const char* name;
    std::chrono::milliseconds pause;
  } cases[] = {
      {"one byte every 100 ms", 100ms},
      {"one byte every 5 ms", 5ms},
      {"whole answer, connection kept open", 0ms},
  };
  for (const auto& c : cases) {
    Trickler trickler(answer, c.pause);
    dirs_.write_port(trickler.port());
    const auto start = std::chrono::steady_clock::now();
    auto result = loopback_request("GET", "/healthz", "", 600ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(std::holds_alternative<LoopbackFailure>(result)) << c.name;
    EXPECT_EQ(std::get<LoopbackFailure>(result), LoopbackFailure::ExchangeFailed) << c.name;
    EXPECT_GE(took, 550ms) << c.name;
    EXPECT_LT(took, 5s) << c.name;
  }
  // The same answer sent at once and closed is read whole.
  Listener listener([&](const std::string&) { return Answer{answer, false}; });
  dirs_.write_port(listener.port());
  auto result = loopback_request("GET", "/healthz", "", 600ms);
  ASSERT_TRUE(std::holds_alternative<LoopbackResponse>(result));
  EXPECT_EQ(std::get<LoopbackResponse>(result).body, std::string(2000, 'x'));
}

TEST_F(LoopbackTest, AnswersAreCappedAt64KiB) {
  std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  Listener listener([&](const std::string&) {
    return Answer{head + std::string(100'000 - head.size(), 'x'), false};
  });
  auto result = request_from(listener);
  auto* response = std::get_if<LoopbackResponse>(&result);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->body.size(), 65'536 - head.size());
}

}  // namespace
}  // namespace korvel
