// config.json as any program (or a broken disk) may leave it.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "oracle.h"
#include "supervisor/state_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(korvel::parse_daemon_port(bytes) == oracle::daemon_port(bytes));
  return 0;
}
