// UTF-8 <-> UTF-16 for the Windows half of the platform layer. Done by hand so
// that a malformed sequence becomes U+FFFD the same way on every system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::platform {

// UTF-16 as Windows hands it out; an unpaired surrogate becomes U+FFFD.
inline std::string narrow(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    char32_t c = static_cast<char16_t>(wide[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() &&
        static_cast<char16_t>(wide[i + 1]) >= 0xDC00 &&
        static_cast<char16_t>(wide[i + 1]) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char16_t>(wide[i + 1]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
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
  return out;
}

// UTF-8 to UTF-16; each byte that does not start a well-formed sequence
// becomes U+FFFD.
inline std::wstring widen(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(utf8[i]); };
  for (std::size_t i = 0; i < utf8.size();) {
    std::uint8_t b0 = byte(i);
    char32_t c = 0xFFFD;
    std::size_t length = 1;
    int need = b0 < 0x80                    ? 0
               : (b0 >= 0xC2 && b0 <= 0xDF) ? 1
               : (b0 >= 0xE0 && b0 <= 0xEF) ? 2
               : (b0 >= 0xF0 && b0 <= 0xF4) ? 3
                                            : -1;
    if (need == 0) {
      c = b0;
    } else if (need > 0 && i + static_cast<std::size_t>(need) < utf8.size()) {
      std::uint8_t lo = 0x80, hi = 0xBF;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
      char32_t value = b0 & (need == 1 ? 0x1F : need == 2 ? 0x0F : 0x07);
      bool ok = true;
      for (int k = 1; k <= need; ++k) {
        std::uint8_t b = byte(i + static_cast<std::size_t>(k));
        if (b < lo || b > hi) {
          ok = false;
          break;
        }
        lo = 0x80;
        hi = 0xBF;
        value = (value << 6) | (b & 0x3F);
      }
      if (ok) {
        c = value;
        length = static_cast<std::size_t>(need) + 1;
      }
    }
    if (c >= 0x10000) {
      out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<wchar_t>(c);
    }
    i += length;
  }
  return out;
}

}  // namespace korvel::platform
