/*
 * Validates, repairs, trims and converts UTF-8 text. Every walk over UTF-8 rests on
 * sequence_length: its sign tells a valid sequence from an invalid one, and its size says how far
 * to advance, so a walk always moves on. decode_at turns a valid sequence into its code point and
 * append_utf8 does the reverse. The path functions hand the platform's native string to the
 * overload for narrow or wide text.
 */
#include "common/utf8.h"

#include <cstdint>

namespace korvel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of `s`, or the length of its
// maximal invalid subpart negated (at least 1).
int sequence_length(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  // Read without a check, so `s` must not be empty.
  std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return 1;
  int need;
  // Bounds of the second byte. The special cases below rule out overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4).
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    // The i bytes before this one form the invalid part. For E2 82 41 the loop fails at i = 2 and
    // returns -2: the two bytes count as one error and the 'A' is read afresh.
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    std::uint8_t b = byte(static_cast<std::size_t>(i));
    if (b < lo || b > hi) return -i;
    // The narrowed range holds for the second byte only.
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// `length` must be a positive result of sequence_length for the same text. E2 82 AC gives 0x2000 |
// 0x80 | 0x2C = U+20AC.
char32_t decode_at(std::string_view s, int length) {
  auto b = [&](int i) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i])); };
  switch (length) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Does not check for surrogates; utf16_to_utf8 replaces them before it calls.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    int n = sequence_length(bytes);
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: a single invalid byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    int n = sequence_length(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out.append(kReplacement);
      bytes.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  // Leading: walk forward over whole characters.
  while (!text.empty()) {
    int n = sequence_length(text);
    // The sign is tested first because decode_at cannot take a negative length; an invalid
    // sequence ends the trimming.
    if (n < 0 || !is_white_space(decode_at(text, n))) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Trailing: find the start of the last character by skipping continuation bytes.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    std::string_view last = text.substr(start);
    int n = sequence_length(last);
    // The tail must be exactly one valid character. For "a" C2 A0, `start` stops at C2, n is 2 and
    // the no-break space goes; a stray continuation byte fails the test and stays.
    if (n != static_cast<int>(last.size()) || !is_white_space(decode_at(last, n))) break;
    text.remove_suffix(last.size());
  }
  return text;
}

namespace {

// Overload resolution on path::native() picks the narrow or the wide version, so a given platform
// leaves one of each pair unused.
[[maybe_unused]] std::string native_to_text(const std::string& native) {
  return decode_utf8_lossy(native);
}

[[maybe_unused]] std::string native_to_text(const std::wstring& w) { return utf16_to_utf8(w); }

[[maybe_unused]] bool native_is_valid(const std::string& native) { return is_valid_utf8(native); }

[[maybe_unused]] bool native_is_valid(const std::wstring& w) {
  for (std::size_t i = 0; i < w.size(); ++i) {
    // Where wchar_t is wider than 16 bits, the cast keeps only the low 16.
    char32_t c = static_cast<char16_t>(w[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string utf16_to_utf8(std::wstring_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = static_cast<char16_t>(units[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() &&
        static_cast<char16_t>(units[i + 1]) >= 0xDC00 &&
        static_cast<char16_t>(units[i + 1]) <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(units[i + 1]) - 0xDC00);
      // The low surrogate is already used up; without this step it would come out again as U+FFFD.
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    append_utf8(out, c);
  }
  return out;
}

std::wstring utf8_to_utf16(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    int n = sequence_length(utf8);
    char32_t c = n > 0 ? decode_at(utf8, n) : 0xFFFD;
    utf8.remove_prefix(static_cast<std::size_t>(n > 0 ? n : -n));
    if (c >= 0x10000) {
      // The reverse split: U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D and lower ten
      // bits 0x200 give D83D DE00.
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
  }
  return out;
}

std::string path_to_text(const std::filesystem::path& path) { return native_to_text(path.native()); }

std::optional<std::string> path_to_text_exact(const std::filesystem::path& path) {
  // Checked first, since the conversion would silently put U+FFFD for what is invalid.
  if (!native_is_valid(path.native())) return std::nullopt;
  return native_to_text(path.native());
}

std::filesystem::path text_to_path(std::string_view utf8) {
  // char8_t makes the path take the bytes as UTF-8; plain char would mean the native narrow
  // encoding, which on Windows may be another.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace korvel
