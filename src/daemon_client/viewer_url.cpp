#include "daemon_client/viewer_url.h"

#include "daemon_client/loopback.h"
#include "daemon_client/probe.h"
#include "supervisor/launch.h"
#include "supervisor/state_files.h"
#include "supervisor/timings.h"

namespace korvel {

std::string viewer_url() {
  const std::string base = "http://127.0.0.1:" + std::to_string(read_daemon_port()) + "/";
  auto token = read_viewer_token();
  if (!token) return base;
  auto answer = loopback_request("POST", "/api/login-code", "Authorization: Bearer " + *token + "\r\n",
                                 timings().request_read_timeout);
  const auto* response = std::get_if<LoopbackResponse>(&answer);
  if (response == nullptr || response->status != 200) return base;
  auto code = json_string_member(response->body, "code");
  if (!code) return base;
  return base + "#code=" + *code;
}

void open_viewer_in_browser() {
  if (!ensure_daemon()) return;
  hand_url_to_browser(viewer_url());
}

}  // namespace korvel
