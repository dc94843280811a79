// The boot page's texts, also drawn by the native window that takes the
// page's place on Windows. frontend/index.html, embedded as it is, writes
// them out itself; the build stops when it says any of them otherwise
// (cmake/check_boot_texts.cmake reads both files).
#pragma once

#include <string_view>

namespace korvel::boot_texts {

// The status line while the daemon starts, while the viewer loads, and once
// the daemon cannot be reached.
inline constexpr std::string_view kStarting = "Starting Korvel…";
inline constexpr std::string_view kConnecting = "Connecting…";
inline constexpr std::string_view kFailed = "Couldn't reach the Korvel daemon.";
inline constexpr std::string_view kRetry = "Retry";
// The failed state's hint: kHintBefore, the log's path, kHintAfter. The page
// names the usual log until Korvel tells it where the log really is.
inline constexpr std::string_view kHintBefore = "The Korvel daemon didn't start. Check ";
inline constexpr std::string_view kUsualLogFile = "%LOCALAPPDATA%\\Loomstead\\daemon.log";
inline constexpr std::string_view kHintAfter = ".";

}  // namespace korvel::boot_texts
