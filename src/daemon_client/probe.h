// The health probe: is whatever listens on the daemon port this user's
// daemon? Each probe sends a fresh nonce that only the holder of the viewer
// token can answer. Thread-safe; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "daemon_client/loopback.h"

namespace korvel {

enum class DaemonHealth : std::uint8_t {
  Healthy = 0,
  NotAnswering = 1,
  NotOurs = 2,
  NotRunning = 3
};

const char* to_string(DaemonHealth health);

// One probe of this user's daemon: the port from config.json, the token from
// viewer-token, the read timeout of the supervision timings.
DaemonHealth probe_daemon_health();

// One probe of whatever listens at `target`; `read_token` is asked for the
// viewer token only once an answer with status 200 came.
DaemonHealth probe_health(const LoopbackTarget& target,
                          const std::function<std::optional<std::string>()>& read_token);

std::string to_lower_hex(std::span<const std::uint8_t> bytes);

// The string member `name` of a JSON object document, or nothing.
std::optional<std::string> json_string_member(std::string_view document, const char* name);

// The verdict on one answer to the nonce text `nonce_hex`.
DaemonHealth judge_health_answer(const LoopbackResult& answer, std::string_view nonce_hex,
                                 const std::optional<std::string>& token);

// Equality of two byte strings in time that depends only on their length.
bool equal_without_early_exit(std::string_view a, std::string_view b);

}  // namespace korvel
