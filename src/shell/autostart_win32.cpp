#include "shell/autostart_win32.h"

#include "common/utf8.h"
#include "platform/environment.h"
#include "platform/error.h"
#include "platform/registry_win32.h"
#include "shell/autostart.h"
#include "supervisor/app_paths.h"
#include "supervisor/log.h"

namespace korvel {

std::string autostart_command(const std::filesystem::path& executable) {
  return "\"" + path_to_text(strip_verbatim_prefix(executable)) + "\" --autostarted";
}

void register_autostart_in(const std::string& subkey) {
  auto executable = platform::current_executable_path();
  if (!executable) return;
  const std::string command = autostart_command(*executable);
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

void register_autostart() { register_autostart_in(kRunKey); }

}  // namespace korvel
