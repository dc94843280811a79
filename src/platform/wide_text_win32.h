// UTF-8 <-> UTF-16 for the Windows half of the platform layer: the shared
// conversions, so a malformed sequence becomes U+FFFD the same way everywhere.
#pragma once

#include <string>
#include <string_view>

#include "common/utf8.h"

namespace korvel::platform {

inline std::string narrow(std::wstring_view wide) { return utf16_to_utf8(wide); }

inline std::wstring widen(std::string_view utf8) { return utf8_to_utf16(utf8); }

}  // namespace korvel::platform
