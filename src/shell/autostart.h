// Registration of the program to start at the user's login, with
// "--autostarted". Runs once at start-up; never fails.
#pragma once

#include <string>

#include "common/utf8.h"
#include "platform/ownership.h"

namespace korvel {

void register_autostart();

// The daemon.log line for a copy that is not registered because others could
// change `unsafe`, the same on every platform.
inline std::string autostart_refusal_line(const platform::UnsafeEntry& unsafe) {
  const char* why = "cannot be inspected";
  switch (unsafe.reason) {
    case platform::UnsafeReason::kOtherOwner:
      why = "belongs to another user";
      break;
    case platform::UnsafeReason::kOthersMayWrite:
      why = "can be changed by other users";
      break;
    case platform::UnsafeReason::kCannotInspect:
      break;
  }
  return "not registering Korvel to start at login: " + path_to_text(unsafe.entry) + " " + why;
}

}  // namespace korvel
