// The viewer window's title and sizes, the same on every platform. Sizes are
// inner sizes in logical pixels.
#pragma once

#include "shell/manifest.h"

namespace korvel::viewer_geometry {

inline constexpr const char* kTitle = manifest::kProductName;
inline constexpr int kDefaultWidth = 1280;
inline constexpr int kDefaultHeight = 860;
inline constexpr int kMinWidth = 640;
inline constexpr int kMinHeight = 480;

// True when the wide `text` spells out kTitle, for a platform that takes
// its texts wide.
constexpr bool is_title(const wchar_t* text) {
  const char* title = kTitle;
  for (; *title != '\0' && *text != L'\0'; ++title, ++text) {
    if (static_cast<wchar_t>(*title) != *text) return false;
  }
  return *title == '\0' && *text == L'\0';
}

}  // namespace korvel::viewer_geometry
