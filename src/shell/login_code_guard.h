// The login code the boot page was last handed, kept only as a keyed digest
// (a core dump holds no code), so that the window can tell an address that
// carries it, wherever a script put it. Thread-safe.
#pragma once

#include <string_view>

namespace korvel {

// The viewer address the boot command hands out ("...#code=CODE"): its code
// is the one to look for from now on, in place of any earlier one.
void remember_handed_out_code(std::string_view viewer_address);

// True when `uri`, as another program would get it (without_login_code
// drops a fragment that carries a code), still holds that code anywhere
// (path, query or fragment), as it is or percent-encoded.
bool leaks_unspent_login_code(std::string_view uri);

}  // namespace korvel
