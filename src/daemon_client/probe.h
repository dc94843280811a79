// The health probe: is whatever listens on the daemon port this user's
// daemon? Each probe sends a fresh nonce that only the holder of the viewer
// token can answer. Thread-safe; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "daemon_client/loopback.h"

namespace korvel {

enum class DaemonHealth : std::uint8_t { Healthy = 0, NotAnswering = 1, NotOurs = 2, NotRunning = 3 };

const char* to_string(DaemonHealth health);

DaemonHealth probe_daemon_health();

std::string to_lower_hex(std::span<const std::uint8_t> bytes);

// The string member `name` of a JSON object document, or nothing.
std::optional<std::string> json_string_member(std::string_view document, const char* name);

// The verdict on one answer to the nonce text `nonce_hex`.
DaemonHealth judge_health_answer(const LoopbackResult& answer, std::string_view nonce_hex,
                                 const std::optional<std::string>& token);

// Equality of two byte strings in time that depends only on their length.
bool equal_without_early_exit(std::string_view a, std::string_view b);

}  // namespace korvel
