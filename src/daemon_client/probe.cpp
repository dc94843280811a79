/*
 * Asks whatever listens on the daemon port to prove that it knows the viewer token, without
 * sending the token itself. probe_health puts 16 random bytes as hex into a GET to /healthz;
 * judge_health_answer then computes HMAC-SHA-256 over that text, keyed with the token, and
 * compares it with the "proof" member of the answer. The token and the answer's body are wiped
 * only after the verdict, which still reads both.
 */
#include "daemon_client/probe.h"

#include <array>
#include <functional>

#include "common/json_document.h"
#include "platform/crypto.h"

namespace korvel {

const char* to_string(DaemonHealth health) {
  switch (health) {
    case DaemonHealth::Healthy:
      return "Healthy";
    case DaemonHealth::NotAnswering:
      return "NotAnswering";
    case DaemonHealth::NotOurs:
      return "NotOurs";
    case DaemonHealth::NotRunning:
      return "NotRunning";
  }
  return "?";
}

std::string to_lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half goes first, so 0xA7 becomes "a7". Proofs are compared as text, so one in
    // upper-case hex would not match.
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

std::optional<std::string> json_string_member(std::string_view document, const char* name) {
  auto value = parse_json_document(document);
  // Text that fails to parse comes back as a discarded value, which is no object either and ends
  // here.
  if (!value.is_object()) return std::nullopt;
  auto member = value.find(name);
  if (member == value.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

bool equal_without_early_exit(std::string_view a, std::string_view b) {
  // An HMAC-SHA-256 in hex has 64 characters, so a proof of another length is refused here.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

DaemonHealth judge_health_answer(const LoopbackResult& answer, std::string_view nonce_hex,
                                 const std::optional<std::string>& token) {
  if (const auto* failure = std::get_if<LoopbackFailure>(&answer)) {
    // ExchangeFailed covers a failed send as well as an answer without a readable status line,
    // such as an empty one when the read time ran out.
    return *failure == LoopbackFailure::ConnectFailed ? DaemonHealth::NotRunning
                                                      : DaemonHealth::NotAnswering;
  }
  const auto& response = std::get<LoopbackResponse>(answer);
  if (response.status != 200) return DaemonHealth::NotOurs;
  auto proof = json_string_member(response.body, "proof");
  // Without a token no proof can be checked, so even a 200 answer counts as NotOurs.
  if (!proof || !token) return DaemonHealth::NotOurs;
  const platform::WipeAtExit wipe_proof(*proof);
  // The message is the hex text as sent, not the raw nonce bytes.
  auto expected = platform::hmac_sha256(*token, nonce_hex);
  if (!expected) return DaemonHealth::NotOurs;
  std::string expected_hex = to_lower_hex(*expected);
  const platform::WipeAtExit wipe_expected(expected_hex);
  platform::wipe_secret(expected->data(), expected->size());
  return equal_without_early_exit(*proof, expected_hex) ? DaemonHealth::Healthy
                                                        : DaemonHealth::NotOurs;
}

DaemonHealth probe_health(const LoopbackTarget& target,
                          const std::function<std::optional<std::string>()>& read_token) {
  std::array<std::uint8_t, 16> nonce{};
  // Without a fresh nonce nothing is sent.
  if (!platform::fill_random(nonce)) return DaemonHealth::NotAnswering;
  const std::string nonce_hex = to_lower_hex(nonce);
  auto answer = loopback_exchange(target, "GET", "/healthz?nonce=" + nonce_hex, "");
  auto* response = std::get_if<LoopbackResponse>(&answer);
  // The token is only needed, and so only read, once an answer came.
  std::optional<std::string> token;
  if (response && response->status == 200) token = read_token();
  const DaemonHealth health = judge_health_answer(answer, nonce_hex, token);
  if (token) platform::wipe_secret(*token);
  if (response) platform::wipe_secret(response->body);
  return health;
}

}  // namespace korvel
