// Windows-only parts of the process layer: the exact command lines handed to
// CreateProcessW, and the two system tools the supervision starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::platform {

// The program in double quotes, then each argument after one blank, quoted
// when it is empty or holds a blank, tab or double quote, with backslashes
// doubled only where they precede a double quote (the rules the C runtime
// and CommandLineToArgvW parse by).
std::wstring build_command_line(const std::wstring& program,
                                const std::vector<std::wstring>& arguments);

// "taskkill" /F /PID <pid> /FI "IMAGENAME eq node.exe"
std::wstring taskkill_command_line(std::uint32_t pid);

// "rundll32" url.dll,FileProtocolHandler <url>
std::wstring url_opener_command_line(const std::string& url);

// Hands `url` to the shell's URL handler (rundll32) without waiting for it.
// False when the handler cannot be started.
bool start_url_opener(const std::string& url);

}  // namespace korvel::platform
