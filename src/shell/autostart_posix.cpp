// Desktops start what they find in the user's autostart directory at login.
#include "platform/environment.h"
#include "shell/autostart.h"
#include "shell/autostart_exec.h"
#include "supervisor/app_paths.h"

namespace korvel {

void register_autostart() {
  auto program = platform::current_executable_path();
  if (!program) return;
  std::filesystem::path config_home;
  auto xdg = platform::get_env_path("XDG_CONFIG_HOME");
  if (xdg && xdg->is_absolute()) {
    config_home = *xdg;
  } else if (auto home = home_dir()) {
    config_home = *home / ".config";
  } else {
    return;
  }
  register_autostart_in(*program, config_home / "autostart" / "korvel.desktop");
}

}  // namespace korvel
