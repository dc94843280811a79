// On this system every local user can read any process's arguments, so the
// login code never goes on xdg-open's command line: it goes into a private
// page in the data directory that sends the browser on to the viewer.
#include <nlohmann/json.hpp>
#include <string>

#include "daemon_client/viewer_url.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/process.h"
#include "supervisor/app_paths.h"

namespace korvel {
namespace {

// The page and the pieces it is made of carry the login code: each is
// appended into one buffer reserved up front, so no copy is left behind in
// memory that a growing string let go of, and the caller wipes that buffer.
void append_html_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) > 0x7F) return false;
  }
  return true;
}

void append_unicode_escape(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out += kHex[(c >> 4) & 15];
  out += kHex[c & 15];
}

// A JavaScript string literal that cannot close the surrounding script
// element: JSON with every non-ASCII character escaped, and <, > and & too.
void append_script_string(std::string& out, std::string_view text) {
  if (!is_ascii(text)) {
    // The JSON writer's growing buffers are not ours to wipe; no address the
    // daemon hands out goes this way, all of them are ASCII.
    nlohmann::json value = std::string(text);
    std::string json = value.dump(-1, ' ', /*ensure_ascii=*/true,
                                  nlohmann::json::error_handler_t::replace);
    platform::wipe_secret(value.get_ref<std::string&>());
    for (char c : json) {
      if (c == '<' || c == '>' || c == '&') {
        append_unicode_escape(out, c);
      } else {
        out += c;
      }
    }
    platform::wipe_secret(json);
    return;
  }
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          append_unicode_escape(out, c);
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string file_url(const std::filesystem::path& file) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : file.native()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

std::string redirect_page(const std::string& url) {
  // Every byte of the address grows to at most six in either form, twelve
  // in the script's form after its own escapes.
  constexpr std::size_t kFixedPart = 512;
  std::string page;
  page.reserve(kFixedPart + 18 * url.size());
  page += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Korvel</title>"
          "<meta name=\"referrer\" content=\"no-referrer\">"
          "<meta http-equiv=\"refresh\" content=\"0;url=";
  append_html_escaped(page, url);
  page += "\"><script>location.replace(";
  append_script_string(page, url);
  page += ");</script></head><body>Opening the Korvel viewer…</body></html>\n";
  return page;
}

}  // namespace

void hand_url_to_browser(const std::string& url) {
  auto code_at = url.find("#code=");
  // Without a private page to carry the code, open the bare address.
  std::string argument = url.substr(0, code_at);
  if (code_at != std::string::npos) {
    const auto& dir = app_paths().data_dir;
    if (dir) {
      auto page = *dir / "open-viewer.html";
      std::string text = redirect_page(url);
      if (platform::write_file_atomically(page, text)) argument = file_url(page);
      platform::wipe_secret(text);
    }
  }
  platform::start_detached("xdg-open", {argument});
  platform::wipe_secret(argument);
}

}  // namespace korvel
