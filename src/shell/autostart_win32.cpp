#include "shell/autostart_win32.h"

#include "common/utf8.h"
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/ownership.h"
#include "platform/registry_win32.h"
#include "shell/autostart.h"
#include "supervisor/app_paths.h"
#include "supervisor/log.h"

namespace korvel {

std::string autostart_command(const std::filesystem::path& executable) {
  return "\"" + path_to_text(strip_verbatim_prefix(executable)) + "\" --autostarted";
}

void register_autostart_in(const std::string& subkey, const std::filesystem::path& executable) {
  // A copy that others could change must not start at every login; an entry
  // already there, even one naming this copy, is not ours to take away.
  if (auto unsafe = platform::first_unsafe_entry(strip_verbatim_prefix(executable))) {
    append_log_line(autostart_refusal_line(*unsafe));
    return;
  }
  const std::string command = autostart_command(executable);
  auto key = platform::UserRegistryKey::create_or_open(subkey);
  if (!key) return;
  // Compared byte for byte: a path that differs only in letter case is
  // rewritten, so the entry always names the copy that ran last.
  if (key->read_text(kRunValueName) == command) return;
  int error = key->write_text(kRunValueName, command);
  if (error == 0) {
    append_log_line("registered Korvel to start at login");
  } else {
    append_log_line("could not register autostart: " + platform::os_error_text(error));
  }
}

void register_autostart() {
  if (auto executable = platform::current_executable_path()) {
    register_autostart_in(kRunKey, *executable);
  }
}

}  // namespace korvel
