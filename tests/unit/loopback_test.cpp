/*
 * Checks the loopback HTTP client first on plain strings given to its parser, then through whole
 * requests to listeners on 127.0.0.1. The client finds its port through the test's directories, so
 * the port is written there before each request. A result holds either a response or a failure:
 * ConnectFailed when nothing listens, ExchangeFailed when a connection brings no usable status
 * line. Steady-clock readings around the calls show when the read timeout is waited out and that
 * it ends the call.
 */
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
  // The status sits at a fixed place: "HTTP/1.", any two bytes, then three digits, so 12 bytes are
  // the least that count. "HTTP/1.x?204" therefore gives 204, while "HTTP/1.1 20" is one byte
  // short. The body starts after the first blank line, is empty without one, and has invalid UTF-8
  // replaced by U+FFFD (EF BF BD).
  static const struct {
    std::string answer;
    int status;  // -1: ExchangeFailed
    const char* body;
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
  // The port has to be written before the call, as the client looks it up there. The header
  // argument brings its own line end, because it goes into the request as it is, between Host and
  // Content-Length.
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

// What comes over a real connection, and how long the call may take. A
// listener that keeps the connection open is read until the read timeout,
// and what arrived by then is the answer.
TEST_F(LoopbackTest, AnswersOverTheWire) {
  constexpr auto kTimeout = 400ms;
  constexpr int kFailed = -1;
  static const struct {
    const char* name;
    // Null and "" differ: null leaves the client waiting for the whole timeout, "" closes the
    // connection at once.
    const char* bytes;  // nullptr: never answers
    bool keep_open;
    int status;  // kFailed: ExchangeFailed
    const char* body;
  } cases[] = {
      {"silent", nullptr, false, kFailed, ""},
      {"closes at once", "", false, kFailed, ""},
      {"ssh banner", "SSH-2.0-OpenSSH_9.2p1\r\n", false, kFailed, ""},
      {"ssh banner, kept open", "SSH-2.0-OpenSSH_9.2p1\r\n", true, kFailed, ""},
      {"http/2", "HTTP/2 200\r\n\r\n", false, kFailed, ""},
      {"fewer than 12 bytes, kept open", "HTTP/1.1 20", true, kFailed, ""},
      {"http/1.0 404, blank line", "HTTP/1.0 404 Not Found\r\n\r\n", false, 404, ""},
      {"200, a header, json",
       "HTTP/1.1 200 OK\r\nX: y\r\n\r\n"
       "{\"code\":\"x\"}",
       false, 200, "{\"code\":\"x\"}"},
      {"200, a header, json, kept open",
       "HTTP/1.1 200 OK\r\nX: y\r\n\r\n"
       "{\"code\":\"x\"}",
       true, 200, "{\"code\":\"x\"}"},
      {"headers without a blank line", "HTTP/1.1 200 OK\r\nX: y\r\n", false, 200, ""},
      {"headers without a blank line, kept open", "HTTP/1.1 204 No Content\r\nX: y\r\n", true, 204,
       ""},
      {"a second blank line", "HTTP/1.1 200 OK\r\n\r\na\r\n\r\nb", false, 200, "a\r\n\r\nb"},
      {"invalid utf-8", "HTTP/1.1 200 OK\r\n\r\n\xC3(\xFF", true, 200, "\xEF\xBF\xBD(\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const Answer answer = c.bytes ? Answer{c.bytes, c.keep_open} : Answer{std::nullopt, false};
    Listener listener([&](const std::string&) { return answer; });
    const auto start = std::chrono::steady_clock::now();
    auto result = request_from(listener, kTimeout);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.status == kFailed) {
      ASSERT_TRUE(std::holds_alternative<LoopbackFailure>(result)) << c.name;
      EXPECT_EQ(std::get<LoopbackFailure>(result), LoopbackFailure::ExchangeFailed) << c.name;
    } else {
      const auto* response = std::get_if<LoopbackResponse>(&result);
      ASSERT_NE(response, nullptr) << c.name;
      EXPECT_EQ(response->status, c.status) << c.name;
      EXPECT_EQ(response->body, c.body) << c.name;
    }
    // Only a connection left open waits out the read timeout.
    const bool waits = c.bytes == nullptr || c.keep_open;
    if (waits) {
      // The 50 ms of slack splits the cases at 350 ms: an open connection must take at least that
      // long, a closed one less.
      EXPECT_GE(took, kTimeout - 50ms) << c.name;
    } else {
      EXPECT_LT(took, kTimeout - 50ms) << c.name;
    }
    EXPECT_LT(took, kTimeout + 3s) << c.name;
  }
}

TEST_F(LoopbackTest, NothingListeningIsConnectFailed) {
  // A port nobody listens on refuses the connection at once, so the call must return well before
  // its 1 s timeout.
  dirs_.write_port(test::free_port());
  const auto start = std::chrono::steady_clock::now();
  auto result = loopback_request("GET", "/", "", 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_TRUE(std::holds_alternative<LoopbackFailure>(result));
  EXPECT_EQ(std::get<LoopbackFailure>(result), LoopbackFailure::ConnectFailed);
}

// Serves one connection: reads the request, then sends `answer` one byte
// every `pause`, and holds the connection until the client lets go.
class Trickler {
 public:
  // The address leaves the port at 0, so the kernel picks one and getsockname reads it back.
  // Listening starts before the thread does, so a client can connect as soon as the constructor
  // returns. On failure no thread is started, which is why the destructor asks whether it is
  // joinable.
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
        // The client hangs up at its deadline, in the middle of the answer. MSG_NOSIGNAL turns
        // that into a failed send that ends the loop; without it SIGPIPE would end the test
        // program.
        if (::send(connection, &byte, 1, MSG_NOSIGNAL) != 1 || stop_.load()) break;
        std::this_thread::sleep_for(pause);
      }
      // With the answer out, closing would tell the client it is complete, so the connection is
      // held. The empty send adds nothing to the answer, and recv gives 0 once the client has
      // closed; -1 with nothing to read means it is still there.
      while (!stop_.load() && ::send(connection, "", 0, MSG_NOSIGNAL) == 0 &&
             ::recv(connection, head, sizeof head, MSG_DONTWAIT) != 0) {
        std::this_thread::sleep_for(pause);
      }
      ::close(connection);
    });
  }
  // The order matters: the flag stops the sending loops, the shutdown wakes a thread still waiting
  // in accept4, and the descriptor is closed only after the join, when the thread can no longer
  // use it.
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

// The read timeout bounds the whole answer, not each receive: an answer
// still arriving when it is up ends the call there, with what came so far.
TEST_F(LoopbackTest, AnAnswerStillArrivingAtTheReadDeadlineIsCutThere) {
  // Long enough that a limit on each receive would still be reading it at
  // ten seconds, far past the upper bound below even on a loaded machine.
  const std::string body(2000, 'x');
  // At 2 ms a byte, no more than about 300 bytes are out by the 600 ms deadline, so the body of
  // 2000 is certain to be cut.
  const std::string answer = Listener::http(200, body).bytes.value();
  static const struct {
    const char* name;
    std::chrono::milliseconds pause;
    bool status_arrives;
  } cases[] = {
      // Six bytes or so by the deadline: no status line yet.
      {"one byte every 100 ms", 100ms, false},
      {"one byte every 2 ms", 2ms, true},
  };
  for (const auto& c : cases) {
    // A Trickler serves a single connection, so each case needs a new one.
    Trickler trickler(answer, c.pause);
    dirs_.write_port(trickler.port());
    const auto start = std::chrono::steady_clock::now();
    auto result = loopback_request("GET", "/healthz", "", 600ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 550ms) << c.name;
    EXPECT_LT(took, 5s) << c.name;
    if (!c.status_arrives) {
      ASSERT_TRUE(std::holds_alternative<LoopbackFailure>(result)) << c.name;
      EXPECT_EQ(std::get<LoopbackFailure>(result), LoopbackFailure::ExchangeFailed) << c.name;
      continue;
    }
    const auto* response = std::get_if<LoopbackResponse>(&result);
    ASSERT_NE(response, nullptr) << c.name;
    EXPECT_EQ(response->status, 200) << c.name;
    EXPECT_LT(response->body.size(), body.size()) << c.name;
    EXPECT_EQ(response->body, std::string(response->body.size(), 'x')) << c.name;
  }
}

TEST_F(LoopbackTest, AnswersAreCappedAt64KiB) {
  std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  Listener listener([&](const std::string&) {
    // The answer is 100,000 bytes in all. The cap counts the head too: its 19 bytes leave 65,536 -
    // 19 = 65,517 for the body.
    return Answer{head + std::string(100'000 - head.size(), 'x'), false};
  });
  auto result = request_from(listener);
  auto* response = std::get_if<LoopbackResponse>(&result);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->body.size(), 65'536 - head.size());
}

}  // namespace
}  // namespace korvel
