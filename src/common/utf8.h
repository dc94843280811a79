// UTF-8 text helpers shared by the state-file readers and the HTTP client.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

bool is_valid_utf8(std::string_view bytes);

// `bytes` decoded as UTF-8 with each invalid sequence replaced by U+FFFD
// (maximal subparts, as the Unicode standard recommends).
std::string decode_utf8_lossy(std::string_view bytes);

// `text` without leading and trailing characters of the Unicode White_Space
// property. `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// A platform path as UTF-8 text; what is not valid Unicode becomes U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

}  // namespace korvel

namespace korvel {

// The path as UTF-8 text, or nothing when it is not valid Unicode.
std::optional<std::string> path_to_text_exact(const std::filesystem::path& path);

// UTF-16 code units, as Windows keeps text, to UTF-8; an unpaired surrogate
// becomes U+FFFD.
std::string utf16_to_utf8(std::wstring_view units);

// UTF-8 to UTF-16 code units; each invalid sequence becomes U+FFFD.
std::wstring utf8_to_utf16(std::string_view utf8);

// UTF-8 text as a platform path.
std::filesystem::path text_to_path(std::string_view utf8);

}  // namespace korvel
