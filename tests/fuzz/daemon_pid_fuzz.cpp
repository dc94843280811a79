// daemon.pid as any program may leave it. A number read from here is what a
// kill is aimed at, so only a plain decimal may yield one.
#include <cstdint>
#include <string>

#include "common/utf8.h"
#include "fuzz_check.h"
#include "supervisor/state_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto pid = korvel::parse_daemon_pid(bytes);
  if (!pid) return 0;
  std::string_view text = korvel::trim_unicode_whitespace(bytes);
  if (text.starts_with('+')) text.remove_prefix(1);
  FUZZ_CHECK(!text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos);
  // Leading zeros aside, the file held exactly this number.
  text.remove_prefix(std::min(text.find_first_not_of('0'), text.size() - 1));
  FUZZ_CHECK(text == std::to_string(*pid));
  return 0;
}
