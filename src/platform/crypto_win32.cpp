/*
 * Serves random bytes, HMAC-SHA-256 and wiping through Windows' own libraries. Random requests are
 * cut into chunks that fit a ULONG, each tried with BCrypt first and then with advapi32's
 * generator. An HMAC runs on a hash object made for that call, from a provider opened on first use
 * and kept from then on.
 */
#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include <algorithm>
#include <climits>

#include "platform/crypto.h"

namespace korvel::platform {
namespace {

// The top two bits of an NTSTATUS are its severity: 0xC0000000 and up are errors, while a warning
// such as 0x80000005 does not count as failed.
bool failed(NTSTATUS status) { return static_cast<ULONG>(status) >= 0xC0000000UL; }

// RtlGenRandom, exported by advapi32 as SystemFunction036.
using RtlGenRandomFn = BOOLEAN(WINAPI*)(PVOID, ULONG);

RtlGenRandomFn rtl_gen_random() {
  // Initialized once even when threads race here, and a failed lookup is kept as null too. The
  // library is not freed, since the address points into it.
  static const RtlGenRandomFn fn = [] {
    HMODULE advapi = LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (advapi == nullptr) return RtlGenRandomFn{};
    return reinterpret_cast<RtlGenRandomFn>(
        reinterpret_cast<void*>(GetProcAddress(advapi, "SystemFunction036")));
  }();
  return fn;
}

bool fill_chunk(std::uint8_t* data, ULONG size) {
  if (!failed(BCryptGenRandom(nullptr, data, size, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return true;
  RtlGenRandomFn fallback = rtl_gen_random();
  return fallback != nullptr && fallback(data, size) != FALSE;
}

// One provider for the process; BCrypt algorithm handles may be shared by threads.
BCRYPT_ALG_HANDLE hmac_sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (failed(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr,
                                           BCRYPT_ALG_HANDLE_HMAC_FLAG))) {
      return BCRYPT_ALG_HANDLE{};
    }
    return handle;
  }();
  return provider;
}

}  // namespace

bool fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // With a 64-bit size_t, a request of 5 GiB goes as 4294967295 bytes, then 1073741825.
    const std::size_t chunk = std::min<std::size_t>(out.size(), ULONG_MAX);
    if (!fill_chunk(out.data(), static_cast<ULONG>(chunk))) return false;
    out = out.subspan(chunk);
  }
  return true;
}

std::optional<Sha256Digest> hmac_sha256(std::string_view key, std::string_view message) {
  BCRYPT_ALG_HANDLE provider = hmac_sha256_provider();
  if (provider == nullptr || key.size() > ULONG_MAX) return std::nullopt;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // BCrypt takes non-const buffers but does not write to the secret or the input.
  auto* secret = reinterpret_cast<PUCHAR>(const_cast<char*>(key.data()));
  if (failed(BCryptCreateHash(provider, &hash, nullptr, 0, secret, static_cast<ULONG>(key.size()),
                              0))) {
    return std::nullopt;
  }
  bool ok = true;
  // An empty message skips the loop and still gets its digest from the finishing call.
  while (ok && !message.empty()) {
    const std::size_t chunk = std::min<std::size_t>(message.size(), ULONG_MAX);
    auto* input = reinterpret_cast<PUCHAR>(const_cast<char*>(message.data()));
    ok = !failed(BCryptHashData(hash, input, static_cast<ULONG>(chunk), 0));
    message.remove_prefix(chunk);
  }
  Sha256Digest digest{};
  ok = ok && !failed(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  // Reached after a failed step too, so the hash object is released on both outcomes.
  BCryptDestroyHash(hash);
  if (!ok) return std::nullopt;
  return digest;
}

void wipe_secret(void* data, std::size_t size) { SecureZeroMemory(data, size); }

}  // namespace korvel::platform
