#include <gtest/gtest.h>

#include "daemon_client/loopback.h"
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
  EXPECT_EQ(listener.requests()[0], "POST /api/login-code HTTP/1.1\r\nHost: 127.0.0.1:" +
                                        std::to_string(listener.port()) +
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

TEST_F(LoopbackTest, AnswerThenConnectionKeptOpenEndsAtTheReadTimeout) {
  Listener listener([](const std::string&) {
    Answer a = Listener::http(200, "{}");
    a.keep_open = true;
    return a;
  });
  auto result = request_from(listener, 300ms);
  auto* response = std::get_if<LoopbackResponse>(&result);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->body, "{}");
}

TEST_F(LoopbackTest, AnswersAreCappedAt64KiB) {
  std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  Listener listener([&](const std::string&) {
    return Answer{head + std::string(100'000 - head.size(), 'x'), false};
  });
  auto result = request_from(listener);
  auto* response = std::get_if<LoopbackResponse>(&result);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->body.size(), kMaxAnswerBytes - head.size());
}

}  // namespace
}  // namespace korvel
