// How this system compares and separates path text.
#pragma once

#include <string>
#include <string_view>

namespace korvel::platform {

// Path text mapped so that two spellings of one place compare equal: full
// Unicode lower-casing on Windows, unchanged on POSIX (case-sensitive).
std::string fold_path_text(std::string_view utf8);

inline constexpr char kPathSeparator =
#if defined(_WIN32)
    '\\';
#else
    '/';
#endif

}  // namespace korvel::platform
