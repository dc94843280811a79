/*
 * Draws random bytes from the kernel's getrandom and computes the HMAC with OpenSSL's one-shot
 * call, so nothing is kept here between calls.
 */
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <string.h>

#include <cerrno>

#include "platform/crypto.h"

namespace korvel::platform {

bool fill_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // One call may deliver fewer bytes than asked, for instance when a signal lands during a large
    // request, so the loop goes on at the first unfilled byte.
    ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<Sha256Digest> hmac_sha256(std::string_view key, std::string_view message) {
  Sha256Digest digest{};
  unsigned int length = 0;
  const unsigned char* ok =
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
           &length);
  if (ok == nullptr || length != digest.size()) return std::nullopt;
  return digest;
}

void wipe_secret(void* data, std::size_t size) { explicit_bzero(data, size); }

}  // namespace korvel::platform
