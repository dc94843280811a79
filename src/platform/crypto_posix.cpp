#include <glib.h>
#include <sys/random.h>

#include <cerrno>

#include "platform/crypto.h"

namespace korvel::platform {

bool fill_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

// GLib's HMAC rather than a crypto library's: the window already maps GLib,
// where a second library would add megabytes of resident pages for one
// digest every probe.
std::optional<Sha256Digest> hmac_sha256(std::string_view key, std::string_view message) {
  GHmac* hmac = g_hmac_new(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(key.data()),
                           key.size());
  if (hmac == nullptr) return std::nullopt;
  g_hmac_update(hmac, reinterpret_cast<const guchar*>(message.data()),
                static_cast<gssize>(message.size()));
  Sha256Digest digest{};
  gsize length = digest.size();
  g_hmac_get_digest(hmac, digest.data(), &length);
  g_hmac_unref(hmac);
  if (length != digest.size()) return std::nullopt;
  return digest;
}

}  // namespace korvel::platform
