// Cryptographic randomness and HMAC-SHA-256 from the system's libraries.
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel::platform {

// Fills `out` from the operating system's cryptographic random source.
bool fill_random(std::span<std::uint8_t> out);

using Sha256Digest = std::array<std::uint8_t, 32>;

std::optional<Sha256Digest> hmac_sha256(std::string_view key, std::string_view message);

// Overwrites memory that held a secret (the viewer token, a proof, a login
// code) so that a core or a minidump taken later does not carry it; the
// compiler may not drop the write as dead.
void wipe_secret(void* data, std::size_t size);
// The whole of the string's buffer, its spare capacity included; the string
// is left empty.
inline void wipe_secret(std::string& text) {
  // Writing through data() is defined only up to size(): grow to the whole
  // buffer first, which never reallocates.
  text.resize(text.capacity());
  wipe_secret(text.data(), text.size());
  text.clear();
}

// Wipes a string when the scope that used it ends, on every way out.
class WipeAtExit {
 public:
  explicit WipeAtExit(std::string& text) : text_(text) {}
  WipeAtExit(const WipeAtExit&) = delete;
  WipeAtExit& operator=(const WipeAtExit&) = delete;
  ~WipeAtExit() { wipe_secret(text_); }

 private:
  std::string& text_;
};

}  // namespace korvel::platform
