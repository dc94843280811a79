// Strict JSON documents, for the readers of what other programs wrote.
// Thread-safe.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace korvel {

// `text` as one strict JSON document (one value, only white space around
// it), or a discarded value. The library takes a NUL byte for the end of its
// input and so would accept anything after one; in JSON text a raw NUL is
// never valid, inside a string or out.
inline nlohmann::json parse_json_document(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace korvel
