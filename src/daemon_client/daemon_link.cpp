// The daemon client bound to this user's daemon: its port and token from the
// state files, read afresh on every call, and the supervision timings. The
// rest of daemon_client/ takes all of these as arguments and knows nothing
// of where they come from.
#include "daemon_client/loopback.h"
#include "daemon_client/probe.h"
#include "daemon_client/viewer_url.h"
#include "platform/crypto.h"
#include "supervisor/launch.h"
#include "supervisor/state_files.h"
#include "supervisor/timings.h"

namespace korvel {
namespace {

LoopbackTarget our_daemon(std::chrono::milliseconds read_timeout) {
  const auto& limits = timings();
  LoopbackTarget target;
  target.port = read_daemon_port();
  target.connect_limit = limits.connect_limit;
  target.send_timeout = limits.send_timeout;
  target.read_timeout = read_timeout;
  return target;
}

}  // namespace

LoopbackResult loopback_request(std::string_view method, std::string_view path,
                                std::string_view extra_headers,
                                std::chrono::milliseconds read_timeout) {
  return loopback_exchange(our_daemon(read_timeout), method, path, extra_headers);
}

DaemonHealth probe_daemon_health() {
  return probe_health(our_daemon(timings().probe_read_timeout), read_viewer_token);
}

std::string viewer_url() {
  auto token = read_viewer_token();
  std::string url = viewer_url_at(our_daemon(timings().request_read_timeout), token);
  if (token) platform::wipe_secret(*token);
  return url;
}

void open_viewer_in_browser() {
  if (!ensure_daemon()) return;
  std::string url = viewer_url();
  hand_url_to_browser(url);
  platform::wipe_secret(url);
}

}  // namespace korvel
