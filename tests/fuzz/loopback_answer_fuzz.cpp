// Raw bytes as they may come back from whatever listens on the daemon port.
#include <cstdint>
#include <string>
#include <variant>

#include "common/utf8.h"
#include "daemon_client/loopback.h"
#include "fuzz_check.h"
#include "oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = korvel::decode_utf8_lossy(bytes);
  FUZZ_CHECK(oracle::is_utf8(text));
  if (oracle::is_utf8(bytes)) FUZZ_CHECK(text == bytes);

  auto result = korvel::parse_loopback_answer(bytes);
  const bool has_status = text.size() >= 12 && text.starts_with("HTTP/1.") &&
                          text.find_first_not_of("0123456789", 9) >= 12;
  FUZZ_CHECK(std::holds_alternative<korvel::LoopbackResponse>(result) == has_status);
  if (const auto* response = std::get_if<korvel::LoopbackResponse>(&result)) {
    FUZZ_CHECK(response->status == std::stoi(text.substr(9, 3)));
    // The body is everything after the first blank line, or nothing.
    auto separator = text.find("\r\n\r\n");
    FUZZ_CHECK(response->body ==
               (separator == std::string::npos ? "" : text.substr(separator + 4)));
  }
  return 0;
}
