// The autostart entry's Exec= value: any program path (bytes without NUL)
// must come back unchanged, followed by "--autostarted", from our reader and,
// for an absolute path in UTF-8 (GLib reads no other), from GLib's as a
// desktop's launcher runs it; and any text read from a user's file must be
// handled without harm.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "oracle.h"
#include "shell/autostart_exec.h"
#include "support/glib_launcher.h"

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
    // Only an absolute path is ever registered (the kernel's name of the
    // running program): a relative one could begin with a form feed, which
    // GLib takes off the front of a value and no escape keeps.
    if (oracle::is_utf8(bytes) && bytes.starts_with('/')) {
      const auto launch = korvel::test::glib_launch(entry);
      FUZZ_CHECK((launch.argv == std::vector<std::string>{std::string(bytes), "--autostarted"}));
      FUZZ_CHECK(launch.try_exec == std::string(bytes));
    }
  }
  return 0;
}
