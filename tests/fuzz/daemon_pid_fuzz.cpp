// daemon.pid as any program may leave it. A number read from here is what a
// kill is aimed at, so only a plain decimal may yield one.
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "oracle.h"
#include "supervisor/state_files.h"

namespace {

// Well-formed UTF-8 holding, between white space, an optional '+' and
// decimal digits worth at most 2^32 - 1.
std::optional<std::uint32_t> expected_pid(std::string_view bytes) {
  if (!oracle::is_utf8(bytes)) return std::nullopt;
  std::string text = oracle::trim_white_space(bytes);
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
  if (text.size() > 10 || std::stoull(text) > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoull(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(korvel::parse_daemon_pid(bytes) == expected_pid(bytes));
  return 0;
}
