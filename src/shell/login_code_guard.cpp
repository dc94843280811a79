/*
 * Recognises the last login code handed out without keeping its text: only an HMAC-SHA-256 digest,
 * its random key and the code's length stay in memory. remember_handed_out_code fills the one
 * shared Guard; leaks_unspent_login_code then tries each stretch of that length in the address, as
 * it stands, decoded once and decoded twice. Both hold the mutex while they use the Guard.
 */
#include "shell/login_code_guard.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/crypto.h"
#include "shell/navigation_policy.h"

namespace korvel {
namespace {

constexpr std::string_view kCodeMarker = "#code=";
constexpr std::size_t kKeySize = 32;

struct Guard {
  std::mutex mutex;  // guards the rest
  std::string key;   // random, for this process only
  std::optional<platform::Sha256Digest> digest;
  // In bytes, and zero while no digest is held.
  std::size_t length = 0;
};

Guard& guard() {
  static Guard g;
  return g;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two more characters, so a trailing "%4" is copied as it stands, as is "%zz".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The caller holds the mutex. Costs one HMAC per position: a code of 4 bytes in an address of 10
// takes at most 7.
bool holds(const Guard& g, std::string_view text) {
  if (g.length == 0 || text.size() < g.length) return false;
  for (std::size_t at = 0; at + g.length <= text.size(); ++at) {
    if (platform::hmac_sha256(g.key, text.substr(at, g.length)) == g.digest) return true;
  }
  return false;
}

}  // namespace

void remember_handed_out_code(std::string_view viewer_address) {
  const std::size_t marker = viewer_address.find(kCodeMarker);
  if (marker == std::string_view::npos) return;
  std::string_view code = viewer_address.substr(marker + kCodeMarker.size());
  code = code.substr(0, code.find('&'));
  if (code.empty()) return;
  Guard& g = guard();
  std::lock_guard lock(g.mutex);
  // The key is made once and serves later codes too; without random bytes nothing is remembered.
  if (g.key.empty()) {
    std::array<std::uint8_t, kKeySize> random{};
    if (!platform::fill_random(random)) return;
    g.key.assign(random.begin(), random.end());
    platform::wipe_secret(random.data(), random.size());
  }
  g.digest = platform::hmac_sha256(g.key, code);
  // A failed HMAC leaves digest and length both empty, which also forgets the earlier code.
  g.length = g.digest ? code.size() : 0;
}

bool leaks_unspent_login_code(std::string_view full_uri) {
  const std::string uri = without_login_code(full_uri);
  Guard& g = guard();
  std::lock_guard lock(g.mutex);
  if (!g.digest) return false;
  if (holds(g, uri)) return true;
  std::string decoded = percent_decoded(uri);
  // Twice: a script may encode it twice over.
  if (holds(g, decoded)) return true;
  // "%2541" became "%41" in the first pass and becomes "A" in this one.
  return holds(g, percent_decoded(decoded));
}

}  // namespace korvel
