// Winsock: the loopback client and the health probe against real listeners
// on 127.0.0.1.
#include "daemon_client/loopback.h"

#include <gtest/gtest.h>
#include <winsock2.h>

#include <atomic>
#include <thread>

#include "daemon_client/probe.h"
#include "platform/socket.h"
#include "supervisor/app_paths.h"
#include "support.h"
#include "support/hmac_sha256.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::Listener;
using test::TempDir;

const std::string kToken = "0123456789abcdef0123456789abcdef";

// Points the client at a scratch data directory. loopback_request takes no port, so each test
// calls use_port before its first request, and again whenever the server changes.
class LoopbackTest : public ::testing::Test {
 protected:
  // AppPaths are set in the body, not earlier, because scope_'s own constructor clears them.
  LoopbackTest() : scope_(test::fast_timings()) {
    AppPaths paths;
    paths.data_dir = dir_.path();
    set_app_paths_for_testing(paths);
    // The token file ends in a line break that is no part of the key: ProbeOutcomes computes its
    // proofs with the bare kToken and expects Healthy.
    test::write_text(dir_.path() / "viewer-token", kToken + "\n");
  }
  void use_port(std::uint16_t port) {
    test::write_text(dir_.path() / "config.json", "{\"port\": " + std::to_string(port) + "}");
  }

  // Declared before scope_, so it is destroyed after it: the spawned daemon is killed and AppPaths
  // are cleared before the directory is removed.
  TempDir dir_;
  test::SupervisionScope scope_;
};

TEST_F(LoopbackTest, ExchangeWithAListener) {
  // The body holds a blank line of its own, so only the first one may end the headers. All 19
  // bytes must come back.
  Listener listener(
      [](const std::string&) { return Listener::http(200, "{\"ok\":true}\r\n\r\nmore"); });
  use_port(listener.port());
  auto result = loopback_request("POST", "/api/login-code", "Authorization: Bearer t\r\n", 1s);
  auto* response = std::get_if<LoopbackResponse>(&result);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "{\"ok\":true}\r\n\r\nmore");
  ASSERT_EQ(listener.requests().size(), 1u);
  // Compared as a whole, so header order counts too. The caller's header goes in as given, between
  // Host and Content-Length, and brings its own line end.
  EXPECT_EQ(listener.requests()[0],
            "POST /api/login-code HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(listener.port()) +
                "\r\nAuthorization: Bearer t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST_F(LoopbackTest, NothingListening) {
  use_port(test::free_port());
  EXPECT_EQ(std::get<LoopbackFailure>(loopback_request("GET", "/", "", 1s)),
            LoopbackFailure::ConnectFailed);
  EXPECT_FALSE(platform::connect_loopback(test::free_port(), 400ms).has_value());
}

TEST_F(LoopbackTest, ReceiveTimeoutEndsASilentExchange) {
  // Accepts and never answers: the read timeout (in milliseconds on Winsock)
  // must end the wait.
  Listener listener([](const std::string&) { return std::nullopt; });
  use_port(listener.port());
  EXPECT_EQ(std::get<LoopbackFailure>(loopback_request("GET", "/", "", 300ms)),
            LoopbackFailure::ExchangeFailed);
  // This client sends nothing, so the listener is still waiting for a request head when the 200 ms
  // run out. The result must be the timeout value, not that of a closed connection.
  auto socket = platform::connect_loopback(listener.port(), 400ms);
  ASSERT_TRUE(socket.has_value());
  EXPECT_TRUE(socket->set_receive_timeout(200ms));
  EXPECT_TRUE(socket->set_send_timeout(200ms));
  char byte;
  EXPECT_EQ(socket->receive_some(&byte, 1), platform::kReceiveTimedOut);
}

// Serves one connection: reads the request, sends `answer` whole and keeps
// the connection open until the test ends.
class KeptOpen {
 public:
  // When setup fails, the port stays 0 and no thread starts; the destructor copes with both.
  // WSAStartup is counted, and the destructor's WSACleanup is its counterpart.
  explicit KeptOpen(std::string answer) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listening_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(listening_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listening_, 4) != 0 ||
        getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no listener";
      return;
    }
    port_ = ntohs(address.sin_port);
    // `answer` is captured by value because the thread outlives the constructor's parameter.
    thread_ = std::thread([this, answer] {
      // Waits without a limit: every server that was set up must get one connection, or the
      // destructor's join does not return.
      SOCKET client = accept(listening_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      char head[4096];
      recv(client, head, sizeof head, 0);
      send(client, answer.data(), static_cast<int>(answer.size()), 0);
      while (!done_.load()) std::this_thread::sleep_for(20ms);
      closesocket(client);
    });
  }
  ~KeptOpen() {
    // Set before the join, since the server thread keeps the client open until it sees this.
    done_ = true;
    if (thread_.joinable()) thread_.join();
    closesocket(listening_);
    WSACleanup();
  }
  std::uint16_t port() const { return port_; }

 private:
  SOCKET listening_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A daemon that answers and leaves the connection open: the read timeout
// ends the call, and what arrived is the answer.
TEST_F(LoopbackTest, AnAnswerOnAConnectionKeptOpenIsReadUntilTheTimeout) {
  // None of the answers has a Content-Length. The last one is 11 bytes, one short of a status line
  // that reaches the end of its code: "HTTP/1.1 200" is 12.
  static const struct {
    const char* name;
    const char* answer;
    int status;  // -1: ExchangeFailed
    const char* body;
  } cases[] = {
      {"complete answer", "HTTP/1.1 200 OK\r\nX: y\r\n\r\n{\"proof\":\"p\"}", 200,
       "{\"proof\":\"p\"}"},
      {"headers without a blank line", "HTTP/1.0 404 Not Found\r\nX: y\r\n", 404, ""},
      {"fewer than 12 bytes", "HTTP/1.1 20", -1, ""},
  };
  for (const auto& c : cases) {
    KeptOpen server(c.answer);
    use_port(server.port());
    const auto start = std::chrono::steady_clock::now();
    auto result = loopback_request("GET", "/", "", 400ms);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the call waited for more data; it sits 50 ms under the timeout to
    // allow for an early wake-up. The upper bound leaves room for a slow machine.
    EXPECT_GE(took, 350ms) << c.name;
    EXPECT_LT(took, 4s) << c.name;
    if (c.status < 0) {
      ASSERT_TRUE(std::holds_alternative<LoopbackFailure>(result)) << c.name;
      EXPECT_EQ(std::get<LoopbackFailure>(result), LoopbackFailure::ExchangeFailed) << c.name;
      continue;
    }
    const auto* response = std::get_if<LoopbackResponse>(&result);
    ASSERT_NE(response, nullptr) << c.name;
    EXPECT_EQ(response->status, c.status) << c.name;
    EXPECT_EQ(response->body, c.body) << c.name;
  }
}

TEST_F(LoopbackTest, ProbeOutcomes) {
  // Computes the proof a daemon holding `key` would give. The nonce starts after the six
  // characters of "nonce=" and runs to the space before the HTTP version: "GET /healthz?nonce=ab
  // HTTP/1.1" gives "ab".
  auto proof_for = [](const std::string& request, const std::string& key) {
    auto at = request.find("nonce=") + 6;
    std::string nonce = request.substr(at, request.find(' ', at) - at);
    return test::hmac_sha256_hex(key, nonce);
  };
  {
    Listener listener([&](const std::string& request) {
      return Listener::http(200, "{\"proof\":\"" + proof_for(request, kToken) + "\"}");
    });
    use_port(listener.port());
    EXPECT_EQ(probe_daemon_health(), DaemonHealth::Healthy);
    const auto request = listener.requests().at(0);
    EXPECT_EQ(request.rfind("GET /healthz?nonce=", 0), 0u) << request;
    // "GET /healthz?nonce=" is 19 characters, so the next space at 51 means a nonce of 32.
    EXPECT_EQ(request.find(' ', 19), 19u + 32u);
  }
  {
    // A well-formed proof made with another key: something answers properly, but it does not hold
    // this token.
    Listener listener([&](const std::string& request) {
      return Listener::http(200, "{\"proof\":\"" + proof_for(request, kToken + "x") + "\"}");
    });
    use_port(listener.port());
    EXPECT_EQ(probe_daemon_health(), DaemonHealth::NotOurs);
  }
  {
    // The port is open but the reply is not HTTP, which must differ both from a wrong proof and
    // from a refused connection.
    Listener listener([](const std::string&) { return "SSH-2.0-OpenSSH_9.2\r\n"; });
    use_port(listener.port());
    EXPECT_EQ(probe_daemon_health(), DaemonHealth::NotAnswering);
  }
  use_port(test::free_port());
  EXPECT_EQ(probe_daemon_health(), DaemonHealth::NotRunning);
}

}  // namespace
}  // namespace korvel
