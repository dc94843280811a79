// The autostart entry's Exec= value: any program path (bytes without NUL)
// must come back unchanged, followed by "--autostarted", and any text read
// from a user's file must be handled without harm.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "shell/autostart_exec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Whatever a file holds: read without harm.
  (void)korvel::parse_exec_argv(bytes);
  (void)korvel::desktop_entry_exec(bytes);

  if (bytes.find('\0') != std::string_view::npos) return 0;
  const std::string value = korvel::autostart_exec_value(bytes);
  auto argv = korvel::parse_exec_argv(value);
  FUZZ_CHECK(argv.has_value());
  FUZZ_CHECK((*argv == std::vector<std::string>{std::string(bytes), "--autostarted"}));
  // The written entry gives the same values back, whatever the old file held.
  const std::string try_exec = korvel::autostart_try_exec_value(bytes);
  for (auto old : {std::optional<std::string_view>(), std::optional<std::string_view>(bytes)}) {
    const std::string entry = korvel::autostart_desktop_entry(value, try_exec, old);
    FUZZ_CHECK(korvel::desktop_entry_exec(entry) == value);
    FUZZ_CHECK(korvel::desktop_entry_value(entry, "TryExec") == try_exec);
  }
  return 0;
}
