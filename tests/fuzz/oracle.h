// What the fuzz targets compare the product against, written from the
// standards and not from the product's code, so that a reader that grows
// lenient cannot pass its own fuzzer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oracle {

// The code points of `bytes`, or nothing when it is not well-formed UTF-8
// (Unicode 15, table 3-7: no overlong forms, no surrogates, nothing above
// U+10FFFF).
inline std::optional<std::vector<char32_t>> decode_utf8(std::string_view bytes) {
  std::vector<char32_t> points;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
    const std::uint8_t lead = byte(i);
    int length = 0;
    char32_t point = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead < 0x80) {
      length = 1, point = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, point = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, point = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return std::nullopt;
    }
    if (i + static_cast<std::size_t>(length) > bytes.size()) return std::nullopt;
    for (int k = 1; k < length; ++k) {
      const std::uint8_t next = byte(i + static_cast<std::size_t>(k));
      if (k == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) {
        return std::nullopt;
      }
      point = (point << 6) | (next & 0x3F);
    }
    points.push_back(point);
    i += static_cast<std::size_t>(length);
  }
  return points;
}

inline bool is_utf8(std::string_view bytes) { return decode_utf8(bytes).has_value(); }

// The White_Space property of Unicode's PropList.txt.
inline bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

inline std::size_t utf8_length(char32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// `text` (well-formed UTF-8) without the White_Space characters at either end.
inline std::string trim_white_space(std::string_view text) {
  const auto points = decode_utf8(text);
  if (!points) return std::string(text);
  std::size_t first = 0, last = points->size();
  std::size_t from = 0, to = text.size();
  while (first < last && is_white_space((*points)[first])) from += utf8_length((*points)[first++]);
  while (last > first && is_white_space((*points)[last - 1])) to -= utf8_length((*points)[--last]);
  return std::string(text.substr(from, to - from));
}

// The string member `name` of a JSON object text (RFC 8259, strict: one
// value and nothing but white space around it); nothing for any other text
// or member type. Duplicate names: the last one counts.
inline std::optional<std::string> json_string_member(std::string_view text, const char* name) {
  if (!nlohmann::json::accept(text)) return std::nullopt;
  const auto document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object()) return std::nullopt;
  const auto member = document.find(name);
  if (member == document.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace oracle
