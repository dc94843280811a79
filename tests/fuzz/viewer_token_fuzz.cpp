// viewer-token as any program may leave it.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "oracle.h"
#include "supervisor/state_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto token = korvel::parse_viewer_token(bytes);
  // Well-formed UTF-8 that is at least 32 bytes once trimmed is a token, and
  // exactly that trimmed text; anything else is none.
  const bool expected = oracle::is_utf8(bytes) && oracle::trim_white_space(bytes).size() >= 32;
  FUZZ_CHECK(token.has_value() == expected);
  if (!token) return 0;
  FUZZ_CHECK(*token == oracle::trim_white_space(bytes));
  FUZZ_CHECK(korvel::parse_viewer_token(" \n" + *token + "\t") == token);
  return 0;
}
