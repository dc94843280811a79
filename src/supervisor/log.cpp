#include "supervisor/log.h"

#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "supervisor/app_paths.h"

namespace korvel {

void append_log_line(std::string_view message) {
  const auto& dir = app_paths().data_dir;
  if (!dir) return;
  std::string line = "[korvel-app @" + std::to_string(platform::wall_clock_unix_seconds()) + "] ";
  line.append(message);
  line += '\n';
  // One write call, so concurrent writers rarely split a line.
  platform::append_to_file(*dir / "daemon.log", line);
}

}  // namespace korvel
