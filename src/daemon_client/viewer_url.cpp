/*
 * Trades the viewer token for a login code and puts the code in the URL fragment, which browsers
 * do not send to the server. Without a token, a 200 answer or a string "code", the result is the
 * bare address.
 */
#include "daemon_client/viewer_url.h"

#include "daemon_client/loopback.h"
#include "daemon_client/probe.h"

namespace korvel {

std::string viewer_url_at(const LoopbackTarget& target, const std::optional<std::string>& token) {
  const std::string base = "http://127.0.0.1:" + std::to_string(target.port) + "/";
  if (!token) return base;
  auto answer = loopback_exchange(target, "POST", "/api/login-code",
                                  "Authorization: Bearer " + *token + "\r\n");
  const auto* response = std::get_if<LoopbackResponse>(&answer);
  if (response == nullptr || response->status != 200) return base;
  auto code = json_string_member(response->body, "code");
  if (!code) return base;
  return base + "#code=" + *code;
}

}  // namespace korvel
