// On this system every local user can read any process's arguments, so the
// login code never goes on xdg-open's command line: it goes into a private
// page in the data directory that sends the browser on to the viewer.
#include <nlohmann/json.hpp>
#include <string>

#include "daemon_client/viewer_url.h"
#include "platform/files.h"
#include "platform/process.h"
#include "supervisor/app_paths.h"

namespace korvel {
namespace {

std::string html_escape(std::string_view text) {
  std::string out;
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
  return out;
}

// A JavaScript string literal that cannot close the surrounding script element.
std::string script_string(std::string_view text) {
  std::string json = nlohmann::json(std::string(text)).dump(-1, ' ', /*ensure_ascii=*/true,
                                                            nlohmann::json::error_handler_t::replace);
  std::string out;
  for (char c : json) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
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
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Korvel</title>"
         "<meta name=\"referrer\" content=\"no-referrer\">"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + html_escape(url) + "\">"
         "<script>location.replace(" + script_string(url) + ");</script>"
         "</head><body>Opening the Korvel viewer…</body></html>\n";
}

}  // namespace

void hand_url_to_browser(const std::string& url) {
  std::string argument = url;
  auto code_at = url.find("#code=");
  if (code_at != std::string::npos) {
    // Without a private page to carry the code, open the bare address.
    argument = url.substr(0, code_at);
    const auto& dir = app_paths().data_dir;
    if (dir) {
      auto page = *dir / "open-viewer.html";
      if (platform::write_file_atomically(page, redirect_page(url))) argument = file_url(page);
    }
  }
  platform::start_detached("xdg-open", {argument});
}

}  // namespace korvel
