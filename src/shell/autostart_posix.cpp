// Desktops start what they find in the user's autostart directory at login.
#include "shell/autostart_posix.h"

#include "common/utf8.h"
#include "platform/environment.h"
#include "platform/ownership.h"
#include "shell/autostart.h"
#include "shell/autostart_exec.h"
#include "supervisor/app_paths.h"
#include "supervisor/log.h"

namespace korvel {

void register_autostart_if_safe(const std::filesystem::path& program,
                                const std::filesystem::path& desktop_file) {
  if (auto unsafe = platform::first_unsafe_entry(program)) {
    append_log_line(autostart_refusal_line(*unsafe));
    return;
  }
  register_autostart_in(program, desktop_file);
}

// Picks the desktop file's place and gives up silently when the program's path or a configuration
// directory cannot be found.
void register_autostart() {
  auto program = platform::current_executable_path();
  if (!program) return;
  std::filesystem::path config_home;
  auto xdg = platform::get_env_path("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored like an unset one; with the home directory /home/u the
  // file is /home/u/.config/autostart/korvel.desktop.
  if (xdg && xdg->is_absolute()) {
    config_home = *xdg;
  } else if (auto home = home_dir()) {
    config_home = *home / ".config";
  } else {
    return;
  }
  register_autostart_if_safe(*program, config_home / "autostart" / "korvel.desktop");
}

}  // namespace korvel
