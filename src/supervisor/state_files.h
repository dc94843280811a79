// Readers of the daemon's state files in the data directory. Each call reads
// its file afresh and folds every failure into its fallback. A file larger
// than any sound one (config.json and daemon.pid over 64 KiB, viewer-token
// over 4 KiB), or one another user put there, counts as unreadable and is
// never read; daemon.log says so once for each version of such a file.
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel {

inline constexpr std::uint16_t kDefaultDaemonPort = 7440;

// "port" of config.json, or 7440.
std::uint16_t read_daemon_port();
// The trimmed viewer token when it has at least 32 bytes.
std::optional<std::string> read_viewer_token();
// The decimal process id in daemon.pid.
std::optional<std::uint32_t> read_daemon_pid();

// The same rules applied to a file's raw bytes.
std::uint16_t parse_daemon_port(std::string_view config_json);
std::optional<std::string> parse_viewer_token(std::string_view file_bytes);
std::optional<std::uint32_t> parse_daemon_pid(std::string_view file_bytes);

}  // namespace korvel
