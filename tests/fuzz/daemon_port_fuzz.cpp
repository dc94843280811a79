// config.json as any program (or a broken disk) may leave it.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "supervisor/state_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::uint16_t port = korvel::parse_daemon_port(bytes);
  FUZZ_CHECK(port >= 1);
  // A port other than the default was written out in the file.
  if (port != korvel::kDefaultDaemonPort) {
    FUZZ_CHECK(bytes.find(std::to_string(port)) != std::string_view::npos);
    FUZZ_CHECK(korvel::parse_daemon_port("{\"port\": " + std::to_string(port) + "}") == port);
  }
  return 0;
}
