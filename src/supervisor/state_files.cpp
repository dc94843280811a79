#include "supervisor/state_files.h"

#include <map>
#include <mutex>

#include "common/json_document.h"
#include "common/utf8.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "supervisor/app_paths.h"
#include "supervisor/log.h"

namespace korvel {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kMinTokenBytes = 32;

// No sound state file comes near these sizes; a larger one is not read at
// all, so a huge or endless file costs neither memory nor time.
constexpr std::size_t kStateFileLimit = 64 * 1024;
constexpr std::size_t kTokenFileLimit = 4 * 1024;

// The state files refused last, by name, with how each stood: a file that
// stays refused is logged once, not at every probe.
std::mutex g_refused_lock;
std::map<std::string, std::string, std::less<>> g_refused;  // guarded by g_refused_lock

std::string refusal_line(std::string_view name, const platform::SmallFileRead& found,
                         std::size_t limit) {
  std::string line = "ignoring ";
  line.append(name);
  if (found.outcome == platform::SmallFileRead::Outcome::kOtherOwner) {
    return line + ": it belongs to another user (uid " + std::to_string(found.owner) + ")";
  }
  return line + ": it is larger than " + std::to_string(limit) + " bytes";
}

// Logs a refused file once per change of it; a file read again clears that.
void note_outcome(std::string_view name, const platform::SmallFileRead& found, std::size_t limit) {
  using Outcome = platform::SmallFileRead::Outcome;
  const bool refused = found.outcome == Outcome::kTooLarge || found.outcome == Outcome::kOtherOwner;
  std::string state;
  if (refused) state = std::to_string(static_cast<int>(found.outcome)) + "/" + found.identity;
  {
    std::lock_guard guard(g_refused_lock);
    auto known = g_refused.find(name);
    const std::string before = known == g_refused.end() ? std::string() : known->second;
    if (state == before) return;
    if (state.empty()) {
      g_refused.erase(known);
      return;
    }
    g_refused.insert_or_assign(std::string(name), state);
  }
  append_log_line(refusal_line(name, found, limit));
}

// A state file's bytes; nothing without a data directory, when unreadable
// or when refused.
std::optional<std::string> read_state_file(std::string_view name, std::size_t limit) {
  const auto& dir = app_paths().data_dir;
  if (!dir) return std::nullopt;
  platform::SmallFileRead found = platform::read_small_file(*dir / name, limit);
  note_outcome(name, found, limit);
  if (found.outcome != platform::SmallFileRead::Outcome::kRead) return std::nullopt;
  return std::move(found.content);
}

}  // namespace

std::uint16_t parse_daemon_port(std::string_view config_json) {
  if (!is_valid_utf8(config_json)) return kDefaultDaemonPort;
  // Repeated marks are all removed. Text shorter than a mark is safe, since substr clamps to what
  // is there.
  while (config_json.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    config_json.remove_prefix(kByteOrderMark.size());
  }
  auto document = parse_json_document(config_json);
  if (!document.is_object()) return kDefaultDaemonPort;
  auto port = document.find("port");
  // Only an unsigned integer literal counts: "8123", 8123.0, -1 and 1e3 do not.
  if (port == document.end() || !port->is_number_unsigned()) return kDefaultDaemonPort;
  // Read at full width before the range test: narrowed to 16 bits first, 65537 would pass as 1.
  auto value = port->get<std::uint64_t>();
  if (value < 1 || value > 65535) return kDefaultDaemonPort;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> parse_viewer_token(std::string_view file_bytes) {
  if (!is_valid_utf8(file_bytes)) return std::nullopt;
  std::string_view token = trim_unicode_whitespace(file_bytes);
  // Counted in bytes after trimming, so 31 ASCII characters and a newline are refused.
  if (token.size() < kMinTokenBytes) return std::nullopt;
  return std::string(token);
}

std::optional<std::uint32_t> parse_daemon_pid(std::string_view file_bytes) {
  if (!is_valid_utf8(file_bytes)) return std::nullopt;
  std::string_view text = trim_unicode_whitespace(file_bytes);
  // One plus sign is accepted: "+42" gives 42, while "++42" fails in the loop and "+" alone is
  // empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is:
    // 4294967295 passes and 4294967296 is refused.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::uint16_t read_daemon_port() {
  auto bytes = read_state_file("config.json", kStateFileLimit);
  return bytes ? parse_daemon_port(*bytes) : kDefaultDaemonPort;
}

std::optional<std::string> read_viewer_token() {
  auto bytes = read_state_file("viewer-token", kTokenFileLimit);
  if (!bytes) return std::nullopt;
  // The caller gets the one copy it asked for; the file's bytes go.
  const platform::WipeAtExit wipe_bytes(*bytes);
  return parse_viewer_token(*bytes);
}

std::optional<std::uint32_t> read_daemon_pid() {
  auto bytes = read_state_file("daemon.pid", kStateFileLimit);
  return bytes ? parse_daemon_pid(*bytes) : std::nullopt;
}

}  // namespace korvel
