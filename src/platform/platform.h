// Compile-time facts about the target. This is the one header that may test
// the platform with the preprocessor; everything else asks these constants or
// lets CMake pick a foo_posix.cpp / foo_win32.cpp file.
#pragma once

namespace korvel::platform {

#if defined(_WIN32)
inline constexpr bool kWindows = true;
inline constexpr const char* kNodeExecutableName = "node.exe";
#else
inline constexpr bool kWindows = false;
inline constexpr const char* kNodeExecutableName = "node";
#endif

}  // namespace korvel::platform
