/*
 * Trades the viewer token for a login code by a POST with a bearer header, and appends the code to
 * the viewer's address; when any step fails, the caller gets the bare address instead.
 */
#include "daemon_client/viewer_url.h"

#include "daemon_client/loopback.h"
#include "daemon_client/probe.h"
#include "platform/crypto.h"

namespace korvel {

std::string viewer_url_at(const LoopbackTarget& target, const std::optional<std::string>& token) {
  const std::string base = "http://127.0.0.1:" + std::to_string(target.port) + "/";
  if (!token) return base;
  std::string authorization = bearer_authorization(*token);
  auto answer = loopback_exchange(target, "POST", "/api/login-code", authorization);
  platform::wipe_secret(authorization);
  auto* response = std::get_if<LoopbackResponse>(&answer);
  if (response == nullptr) return base;
  const platform::WipeAtExit wipe_body(response->body);
  if (response->status != 200) return base;
  auto code = json_string_member(response->body, "code");
  if (!code) return base;
  const platform::WipeAtExit wipe_code(*code);
  // Browsers keep the part after # to themselves, so the code is not in the page request.
  return base + "#code=" + *code;
}

}  // namespace korvel
