// Winsock: the loopback client and the health probe against real listeners
// on 127.0.0.1.
#include "daemon_client/loopback.h"

#include <gtest/gtest.h>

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

// The token file gets this text plus a newline, while ProbeOutcomes keys its proofs with the bare
// text, so the Healthy case also requires the reader to drop the newline.
const std::string kToken = "0123456789abcdef0123456789abcdef";

class LoopbackTest : public ::testing::Test {
 protected:
  // The paths are set in the body because constructing scope_ clears AppPaths; set any earlier,
  // they would be lost.
  LoopbackTest() : scope_(test::fast_timings()) {
    AppPaths paths;
    paths.data_dir = dir_.path();
    set_app_paths_for_testing(paths);
    test::write_text(dir_.path() / "viewer-token", kToken + "\n");
  }
  // loopback_request and probe_daemon_health take no port argument, so a test steers them by
  // rewriting config.json, as often as it likes.
  void use_port(std::uint16_t port) {
    test::write_text(dir_.path() / "config.json", "{\"port\": " + std::to_string(port) + "}");
  }

  // Members are destroyed in reverse order: scope_ kills a spawned daemon and clears the paths
  // before dir_ deletes the directory they point into.
  TempDir dir_;
  test::SupervisionScope scope_;
};

TEST_F(LoopbackTest, ExchangeWithAListener) {
  // The body itself contains a blank line, so the client must split head from body at the first
  // one only; Content-Length is 11 + 4 + 4 = 19.
  Listener listener(
      [](const std::string&) { return Listener::http(200, "{\"ok\":true}\r\n\r\nmore"); });
  use_port(listener.port());
  auto result = loopback_request("POST", "/api/login-code", "Authorization: Bearer t\r\n", 1s);
  auto* response = std::get_if<LoopbackResponse>(&result);
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "{\"ok\":true}\r\n\r\nmore");
  // The listener records a request before it answers, so the entry is already there once the
  // client has its response.
  ASSERT_EQ(listener.requests().size(), 1u);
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
  // Nothing is sent here, so the listener sits in receive_head, whose own limit is 2000 ms; the
  // 200 ms timeout expires first.
  auto socket = platform::connect_loopback(listener.port(), 400ms);
  ASSERT_TRUE(socket.has_value());
  EXPECT_TRUE(socket->set_receive_timeout(200ms));
  EXPECT_TRUE(socket->set_send_timeout(200ms));
  char byte;
  EXPECT_EQ(socket->receive_some(&byte, 1), platform::kReceiveTimedOut);
}

TEST_F(LoopbackTest, ProbeOutcomes) {
  auto proof_for = [](const std::string& request, const std::string& key) {
    // Skips the 6 characters of "nonce=" and takes everything up to the space before the HTTP
    // version.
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
    // The prefix is 19 characters long, so a 32-character nonce fills positions 19 to 50 and the
    // space follows at 51.
    EXPECT_EQ(request.find(' ', 19), 19u + 32u);
  }
  {
    // The answer is well formed but its proof is made with another key, which must read as a
    // foreign program and not as silence.
    Listener listener([&](const std::string& request) {
      return Listener::http(200, "{\"proof\":\"" + proof_for(request, kToken + "x") + "\"}");
    });
    use_port(listener.port());
    EXPECT_EQ(probe_daemon_health(), DaemonHealth::NotOurs);
  }
  {
    // Something accepts the connection but does not speak HTTP; that is kept apart from the
    // refused connection in the last case.
    Listener listener([](const std::string&) { return "SSH-2.0-OpenSSH_9.2\r\n"; });
    use_port(listener.port());
    EXPECT_EQ(probe_daemon_health(), DaemonHealth::NotAnswering);
  }
  use_port(test::free_port());
  EXPECT_EQ(probe_daemon_health(), DaemonHealth::NotRunning);
}

}  // namespace
}  // namespace korvel
