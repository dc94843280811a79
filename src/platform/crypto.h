// Cryptographic randomness and HMAC-SHA-256 from the system's libraries.
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace korvel::platform {

// Fills `out` from the operating system's cryptographic random source.
bool fill_random(std::span<std::uint8_t> out);

using Sha256Digest = std::array<std::uint8_t, 32>;

std::optional<Sha256Digest> hmac_sha256(std::string_view key, std::string_view message);

}  // namespace korvel::platform
