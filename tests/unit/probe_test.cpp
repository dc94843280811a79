/*
 * Checks how probe_daemon_health judges whatever answers on the configured port. A case puts a
 * token file and a port number in the test directories, the probe sends a GET carrying a nonce,
 * and the reply of a scripted listener decides the verdict. Healthy needs status 200 and a JSON
 * object whose proof is the HMAC-SHA256 of the nonce text, keyed with the token and written in
 * lowercase hex. The fixed vectors vouch for the HMAC with which the listeners compute those
 * proofs. The last case puts a real daemon process in the listener's place.
 */
#include <gtest/gtest.h>

#include <thread>

#include "daemon_client/probe.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "support/hmac_sha256.h"
#include "support/listener.h"
#include "support/test_env.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::hmac_sha256_hex;
using test::Listener;

// Turns each pair of hex digits into one byte, so "0aff" gives 0x0A and 0xFF. The length must be
// even, since a single digit left at the end would become a byte of its own.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

TEST(Hmac, FixedVectors) {
  for (const auto& v : test::hmac_vectors()) {
    const auto mac = platform::hmac_sha256(v.key, v.message);
    ASSERT_TRUE(mac) << v.name;
    EXPECT_EQ(to_lower_hex(*mac), v.mac) << v.name;
    // The tests' own HMAC, which the probe cases below expect proofs from.
    EXPECT_EQ(hmac_sha256_hex(v.key, v.message), v.mac) << v.name;
  }
  // 0x00 and 0x0a would expose a dropped leading zero, and 0xff a byte widened as a negative
  // number.
  const std::uint8_t bytes[] = {0x00, 0x0a, 0xff, 0x10};
  EXPECT_EQ(to_lower_hex(bytes), "000aff10");
}

// A listener that answers /healthz with a proof computed by `prove` from the
// nonce text of the request.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_timings_for_testing(test::fast_timings());
    dirs_.use();
    // The newline is not part of the key: the listeners sign with token_ alone, so a reader that
    // kept it would fail the healthy case.
    test::write_text(dirs_.data_dir / "viewer-token", token_ + "\n");
  }
  // The listener lives for this one call, and its port is written before the probe reads it. Each
  // call therefore starts with a new listener and no earlier requests.
  DaemonHealth probe_with(const std::function<std::string(const std::string& nonce)>& body,
                          int status = 200) {
    Listener listener([&](const std::string& request) {
      auto at = request.find("nonce=");
      // "nonce=" is 6 characters long and the nonce is 32 hex digits, kept as text because the
      // proof covers the digits and not the 16 bytes they spell.
      std::string nonce = at == std::string::npos ? "" : request.substr(at + 6, 32);
      return Listener::http(status, body(nonce));
    });
    dirs_.write_port(listener.port());
    return probe_daemon_health();
  }
  std::string proof_json(const std::string& proof) { return "{\"proof\":\"" + proof + "\"}"; }

  test::TestDirs dirs_;
  std::string token_ = std::string(64, 'c');
};

TEST_F(ProbeTest, CorrectProofIsHealthy) {
  EXPECT_EQ(probe_with([&](auto& nonce) { return proof_json(hmac_sha256_hex(token_, nonce)); }),
            DaemonHealth::Healthy);
}

TEST_F(ProbeTest, AnswersWithoutAValidProofAreNotOurs) {
  // Several cases carry the right digest and spoil one thing around it, such as a space, an
  // enclosing array or status 201. A probe that merely searched the reply for the digest would
  // accept them.
  static const struct {
    const char* name;
    std::function<std::string(const std::string& key, const std::string& nonce)> body;
    int status;
  } cases[] = {
      {"404", [](const std::string&, const std::string&) { return std::string("not found"); }, 404},
      {"html", [](const std::string&, const std::string&) { return std::string("<html>hello</html>"); }, 200},
      {"uppercase",
       [](const std::string& key, const std::string& n) {
         std::string p = hmac_sha256_hex(key, n);
         for (char& c : p) c = static_cast<char>(std::toupper(c));
         return "{\"proof\":\"" + p + "\"}";
       },
       200},
      {"trailing space", [](const std::string& key, const std::string& n) { return "{\"proof\":\"" + hmac_sha256_hex(key, n) + " \"}"; },
       200},
      {"raw nonce bytes",
       [](const std::string& key, const std::string& n) { return "{\"proof\":\"" + hmac_sha256_hex(key, unhex(n)) + "\"}"; }, 200},
      {"trailing text",
       [](const std::string& key, const std::string& n) { return "{\"proof\":\"" + hmac_sha256_hex(key, n) + "\"} x"; }, 200},
      {"text after a NUL",
       [](const std::string& key, const std::string& n) {
         // The length of 2 keeps the NUL and the x. Built from the literal alone, the string would
         // end at the NUL and the reply would be a valid proof.
         return "{\"proof\":\"" + hmac_sha256_hex(key, n) + "\"}" + std::string("\0x", 2);
       },
       200},
      {"number", [](const std::string&, const std::string&) { return std::string("{\"proof\":12}"); }, 200},
      {"null", [](const std::string&, const std::string&) { return std::string("{\"proof\":null}"); }, 200},
      {"array",
       [](const std::string& key, const std::string& n) { return "[{\"proof\":\"" + hmac_sha256_hex(key, n) + "\"}]"; }, 200},
      {"right proof, wrong status",
       [](const std::string& key, const std::string& n) { return "{\"proof\":\"" + hmac_sha256_hex(key, n) + "\"}"; }, 201},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(probe_with([&](auto& nonce) { return c.body(token_, nonce); }, c.status),
              DaemonHealth::NotOurs)
        << c.name;
  }
}

TEST_F(ProbeTest, ReplayedProofIsNotOurs) {
  std::string first_answer;
  Listener listener([&](const std::string& request) {
    // The first request gets a true proof, which is kept. The second gets the same bytes, now
    // computed from an outdated nonce.
    if (first_answer.empty()) {
      first_answer = proof_json(hmac_sha256_hex(token_, request.substr(request.find("nonce=") + 6, 32)));
    }
    return Listener::http(200, first_answer);
  });
  dirs_.write_port(listener.port());
  EXPECT_EQ(probe_daemon_health(), DaemonHealth::Healthy);
  EXPECT_EQ(probe_daemon_health(), DaemonHealth::NotOurs);
  auto requests = listener.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0], requests[1]);
  EXPECT_EQ(requests[0].rfind("GET /healthz?nonce=", 0), 0u);
}

TEST_F(ProbeTest, WithoutATokenNothingIsOurs) {
  // The empty entry removes the token file, and the other is one character short of the 32 a token
  // needs. The listener signs with that same short text, so the verdict turns on the probe
  // refusing it as a key.
  for (const std::string& file : {std::string(), std::string(31, 'c')}) {
    if (file.empty()) std::filesystem::remove(dirs_.data_dir / "viewer-token");
    else test::write_text(dirs_.data_dir / "viewer-token", file);
    EXPECT_EQ(probe_with([&](auto& nonce) { return proof_json(hmac_sha256_hex(file, nonce)); }),
              DaemonHealth::NotOurs);
  }
}

TEST_F(ProbeTest, SilentListenerIsNotAnsweringAndEmptyPortNotRunning) {
  // Something holds the port here but sends no reply, which must be told apart from a port where
  // nobody listens.
  Listener silent([](const std::string&) { return Answer{std::nullopt, false}; });
  dirs_.write_port(silent.port());
  EXPECT_EQ(probe_daemon_health(), DaemonHealth::NotAnswering);
  dirs_.write_port(test::free_port());
  EXPECT_EQ(probe_daemon_health(), DaemonHealth::NotRunning);
}

TEST_F(ProbeTest, TheReferenceDaemonIsHealthy) {
  // With the token of SetUp gone, the daemon has to write its own, and the probe must pick that
  // one up.
  std::filesystem::remove(dirs_.data_dir / "viewer-token");
  dirs_.write_port(test::free_port());
  dirs_.install_reference_daemon();
  platform::SpawnRequest request;
  request.program = dirs_.daemon_dir / "node";
  request.arguments = {dirs_.daemon_dir / "daemon.mjs"};
  request.extra_env = {"LOOMSTEAD_HOME", dirs_.data_dir};
  auto daemon = platform::spawn_process(request);
  ASSERT_TRUE(daemon.process) << daemon.error;
  // Node needs time to start listening, hence the polling. A failure here does not end the test,
  // so the daemon is still killed and reaped below.
  EXPECT_TRUE(test::eventually([] { return probe_daemon_health() == DaemonHealth::Healthy; }));
  daemon.process->kill();
  daemon.process->wait();
}

}  // namespace
}  // namespace korvel
