// What the fuzz targets compare the product against, written from the
// standards and not from the product's code, so that a reader that grows
// lenient cannot pass its own fuzzer.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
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

// A value of a JSON document as the oracle keeps it: its kind and, for a
// string, its decoded text, for a number, its literal as written.
struct JsonValue {
  enum class Kind { Object, Array, String, Number, Literal };
  Kind kind = Kind::Literal;
  std::string text;
};

// A reader of one strict JSON text (RFC 8259). Where the RFC leaves the
// outcome to the reader, the shell and the daemon both refuse: an escape that
// leaves a surrogate unpaired, and a number beyond the range of a double.
class StrictJson {
 public:
  explicit StrictJson(std::string_view text) : text_(text) {}

  // The members of the document's top-level object, a later duplicate
  // replacing an earlier one; nothing when the text is no such document. One
  // byte-order mark before it is ignored, as RFC 8259 section 8.1 allows.
  std::optional<std::map<std::string, JsonValue>> object_members() {
    if (!is_utf8(text_)) return std::nullopt;
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
    skip_blanks();
    if (!take('{')) return std::nullopt;
    std::map<std::string, JsonValue> members;
    skip_blanks();
    if (!take('}')) {
      for (;;) {
        std::string name;
        JsonValue value;
        if (!member_name(&name) || !this->value(&value)) return std::nullopt;
        members[name] = std::move(value);
        skip_blanks();
        if (take('}')) break;
        if (!take(',')) return std::nullopt;
        skip_blanks();
      }
    }
    skip_blanks();
    if (at_ != text_.size()) return std::nullopt;
    return members;
  }

 private:
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  void skip_blanks() {
    while (at_ < text_.size() && std::string_view(" \t\n\r").find(text_[at_]) != std::string_view::npos) {
      ++at_;
    }
  }

  // `"name"`, blanks, `:` and blanks.
  bool member_name(std::string* name) {
    if (!string(name)) return false;
    skip_blanks();
    if (!take(':')) return false;
    skip_blanks();
    return true;
  }

  // One value of any depth; nested containers are walked with a stack of
  // their own, so no document is too deep for the oracle.
  bool value(JsonValue* top) {
    std::vector<char> open;  // the closing bracket of each open container
    for (;;) {
      JsonValue scalar;
      const char c = peek();
      bool ended = true;  // the value just read is complete
      if (c == '{' || c == '[') {
        ++at_;
        if (open.empty()) top->kind = c == '{' ? JsonValue::Kind::Object : JsonValue::Kind::Array;
        open.push_back(c == '{' ? '}' : ']');
        skip_blanks();
        if (!take(open.back())) {
          if (c == '{' && !member_name(&scalar.text)) return false;
          ended = false;
        } else {
          open.pop_back();
        }
      } else if (c == '"') {
        scalar.kind = JsonValue::Kind::String;
        if (!string(&scalar.text)) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        scalar.kind = JsonValue::Kind::Number;
        if (!number(&scalar.text)) return false;
      } else if (!literal()) {
        return false;
      }
      if (open.empty() && ended) {
        if (c != '{' && c != '[') *top = std::move(scalar);
        return true;
      }
      if (!ended) continue;
      // After a complete value: close what ends here, or go on after a comma.
      for (;;) {
        if (open.empty()) return true;
        skip_blanks();
        if (take(open.back())) {
          open.pop_back();
          continue;
        }
        if (!take(',')) return false;
        skip_blanks();
        std::string ignored;
        if (open.back() == '}' && !member_name(&ignored)) return false;
        break;
      }
    }
  }

  bool literal() {
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(at_, word.size()) == word) {
        at_ += word.size();
        return true;
      }
    }
    return false;
  }

  bool digits() {
    const std::size_t from = at_;
    while (peek() >= '0' && peek() <= '9') ++at_;
    return at_ > from;
  }

  bool number(std::string* literal) {
    const std::size_t from = at_;
    take('-');
    if (!take('0') && !(peek() >= '1' && peek() <= '9' && digits())) return false;
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    *literal = std::string(text_.substr(from, at_ - from));
    return std::isfinite(std::strtod(literal->c_str(), nullptr));
  }

  std::optional<char32_t> hex4() {
    if (text_.size() - at_ < 4) return std::nullopt;
    char32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return std::nullopt;
      unit = unit * 16 + static_cast<char32_t>(digit);
    }
    return unit;
  }

  static void append_utf8(std::string* out, char32_t c) {
    if (c < 0x80) {
      *out += static_cast<char>(c);
    } else if (c < 0x800) {
      *out += static_cast<char>(0xC0 | (c >> 6));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *out += static_cast<char>(0xE0 | (c >> 12));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (c >> 18));
      *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  // A string at `"`, decoded into `out`.
  bool string(std::string* out) {
    if (!take('"')) return false;
    for (;;) {
      if (at_ >= text_.size()) return false;
      const char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char escape = text_[at_++];
      const std::string_view simple = "\"\\/bfnrt";
      const std::string_view meaning = "\"\\/\b\f\n\r\t";
      if (const auto at = simple.find(escape); at != std::string_view::npos) {
        *out += meaning[at];
        continue;
      }
      if (escape != 'u') return false;
      auto unit = hex4();
      if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) return false;
      char32_t point = *unit;
      if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        if (!take('\\') || !take('u')) return false;
        auto low = hex4();
        if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
        point = 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
      }
      append_utf8(out, point);
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// The string member `name` of a JSON object text; nothing for any other
// text or member type.
inline std::optional<std::string> json_string_member(std::string_view text, const char* name) {
  const auto members = StrictJson(text).object_members();
  if (!members) return std::nullopt;
  const auto member = members->find(name);
  if (member == members->end() || member->second.kind != JsonValue::Kind::String) {
    return std::nullopt;
  }
  return member->second.text;
}

// The daemon port that config.json gives: its "port" member when that is an
// unsigned integer literal from 1 to 65535, after any number of leading
// byte-order marks; 7440 for everything else.
inline std::uint16_t daemon_port(std::string_view config) {
  constexpr std::uint16_t kDefault = 7440;
  while (config.substr(0, 3) == "\xEF\xBB\xBF") config.remove_prefix(3);
  const auto members = StrictJson(config).object_members();
  if (!members) return kDefault;
  const auto port = members->find("port");
  if (port == members->end() || port->second.kind != JsonValue::Kind::Number) return kDefault;
  const std::string& literal = port->second.text;
  if (literal.size() > 5 || literal.find_first_not_of("0123456789") != std::string::npos) {
    return kDefault;
  }
  const unsigned long value = std::stoul(literal);
  return value >= 1 && value <= 65535 ? static_cast<std::uint16_t>(value) : kDefault;
}

}  // namespace oracle
