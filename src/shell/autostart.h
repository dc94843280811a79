// Registration of the program to start at the user's login, with
// "--autostarted". Runs once at start-up; never fails.
#pragma once

#include <string>

#include "platform/ownership.h"
#include "supervisor/app_paths.h"

namespace korvel {

void register_autostart();

// The daemon.log line for a copy that is not registered because others could
// change `unsafe`, the same on every platform.
inline std::string autostart_refusal_line(const platform::UnsafeEntry& unsafe) {
  return "not registering Korvel to start at login: " + describe_unsafe(unsafe);
}

}  // namespace korvel
