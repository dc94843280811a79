// Registration of the program to start at the user's login, with
// "--autostarted". Runs once at start-up; never fails.
#pragma once

namespace korvel {

void register_autostart();

}  // namespace korvel
