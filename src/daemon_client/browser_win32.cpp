// The shell's URL handler (rundll32) opens the address in the default
// browser. Unlike on Linux, another user's process cannot read our child's
// command line, so the address goes on it with its login code.
#include "daemon_client/viewer_url.h"
#include "platform/process_win32.h"

namespace korvel {

void hand_url_to_browser(const std::string& url) { platform::start_url_opener(url); }

}  // namespace korvel
