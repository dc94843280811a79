// Bodies of /healthz and /api/login-code answers: the "proof" and "code"
// members, and the verdict on a proof.
#include <cstdint>
#include <string>

#include "daemon_client/probe.h"
#include "fuzz_check.h"
#include "oracle.h"

namespace {

// Fixed, so the seed corpus can hold the right proof for them. The token is
// one SHA-256 block long; its proof was computed once with other tools
// (Python's hmac module and OpenSSL's command line agree on it).
constexpr std::string_view kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kNonce = "00112233445566778899aabbccddeeff";
constexpr std::string_view kProof =
    "030ffc11ec49be148af4e692ad06ac01633f5fcae141bab99873e78ab06db975";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"proof", "code"}) {
    const auto value = korvel::json_string_member(body, name);
    FUZZ_CHECK(value == oracle::json_string_member(body, name));
    if (value) FUZZ_CHECK(oracle::is_utf8(*value));
  }

  const auto proof = oracle::json_string_member(body, "proof");
  const std::optional<std::string> token{std::string(kToken)};
  const auto verdict =
      korvel::judge_health_answer(korvel::LoopbackResponse{200, std::string(body)}, kNonce, token);
  FUZZ_CHECK((verdict == korvel::DaemonHealth::Healthy) == (proof == kProof));
  FUZZ_CHECK(verdict == korvel::DaemonHealth::Healthy || verdict == korvel::DaemonHealth::NotOurs);
  // Without the token, or with any status but 200, nothing is healthy.
  FUZZ_CHECK(korvel::judge_health_answer(korvel::LoopbackResponse{200, std::string(body)}, kNonce,
                                         std::nullopt) == korvel::DaemonHealth::NotOurs);
  FUZZ_CHECK(korvel::judge_health_answer(korvel::LoopbackResponse{201, std::string(body)}, kNonce,
                                         token) == korvel::DaemonHealth::NotOurs);
  return 0;
}
