// The program's fixed identity, in one place for every reader.
#pragma once

namespace korvel::manifest {

inline constexpr const char* kProductName = "Korvel";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kIdentifier = "app.korvel.desktop";
// Windows' Application User Model ID of the running program; the installer's
// shortcuts carry the same, so the window groups with a pinned Korvel.
inline constexpr const char* kAppUserModelId = kIdentifier;
inline constexpr const char* kDescription = "Korvel — shared SSH for humans and AI agents";
inline constexpr const char* kPackageName = "korvel";

}  // namespace korvel::manifest
