#include "supervisor/state_files.h"

#include "common/json_document.h"
#include "common/utf8.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "supervisor/app_paths.h"

namespace korvel {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kMinTokenBytes = 32;

// A state file's bytes; nothing without a data directory or when unreadable.
std::optional<std::string> read_state_file(const char* name) {
  const auto& dir = app_paths().data_dir;
  if (!dir) return std::nullopt;
  return platform::read_file(*dir / name);
}

}  // namespace

std::uint16_t parse_daemon_port(std::string_view config_json) {
  if (!is_valid_utf8(config_json)) return kDefaultDaemonPort;
  while (config_json.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    config_json.remove_prefix(kByteOrderMark.size());
  }
  auto document = parse_json_document(config_json);
  if (!document.is_object()) return kDefaultDaemonPort;
  auto port = document.find("port");
  // Only an unsigned integer literal counts: "8123", 8123.0, -1 and 1e3 do not.
  if (port == document.end() || !port->is_number_unsigned()) return kDefaultDaemonPort;
  auto value = port->get<std::uint64_t>();
  if (value < 1 || value > 65535) return kDefaultDaemonPort;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> parse_viewer_token(std::string_view file_bytes) {
  if (!is_valid_utf8(file_bytes)) return std::nullopt;
  std::string_view token = trim_unicode_whitespace(file_bytes);
  if (token.size() < kMinTokenBytes) return std::nullopt;
  return std::string(token);
}

std::optional<std::uint32_t> parse_daemon_pid(std::string_view file_bytes) {
  if (!is_valid_utf8(file_bytes)) return std::nullopt;
  std::string_view text = trim_unicode_whitespace(file_bytes);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint16_t read_daemon_port() {
  auto bytes = read_state_file("config.json");
  return bytes ? parse_daemon_port(*bytes) : kDefaultDaemonPort;
}

std::optional<std::string> read_viewer_token() {
  auto bytes = read_state_file("viewer-token");
  if (!bytes) return std::nullopt;
  // The caller gets the one copy it asked for; the file's bytes go.
  const platform::WipeAtExit wipe_bytes(*bytes);
  return parse_viewer_token(*bytes);
}

std::optional<std::uint32_t> read_daemon_pid() {
  auto bytes = read_state_file("daemon.pid");
  return bytes ? parse_daemon_pid(*bytes) : std::nullopt;
}

}  // namespace korvel
