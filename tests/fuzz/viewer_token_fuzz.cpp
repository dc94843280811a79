// viewer-token as any program may leave it.
#include <cstdint>
#include <string>

#include "common/utf8.h"
#include "fuzz_check.h"
#include "supervisor/state_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto token = korvel::parse_viewer_token(bytes);
  if (!token) return 0;
  FUZZ_CHECK(token->size() >= 32);
  FUZZ_CHECK(korvel::is_valid_utf8(*token));
  FUZZ_CHECK(bytes.find(*token) != std::string_view::npos);
  // Trimmed once means trimmed for good.
  FUZZ_CHECK(korvel::trim_unicode_whitespace(*token) == *token);
  FUZZ_CHECK(korvel::parse_viewer_token(" \n" + *token + "\t") == token);
  return 0;
}
