// The tray icon in the notification area and its three-item menu. Built once
// by the set-up; everything here runs on the main thread and returns at once.
#pragma once

#include <windows.h>

#include <iterator>
#include <string_view>

#include "shell/tray_actions.h"

namespace korvel {

inline constexpr UINT kTrayFirstCommand = 101;

// The icon's id among those of the host window: Windows knows the tray icon
// ("korvel-tray") by its window and this number.
inline constexpr UINT kTrayIconId = 1;

// The WM_COMMAND id of the menu item `id` ("show", "browser", "quit"); 0 for
// any other.
constexpr UINT tray_menu_command(std::string_view id) {
  for (UINT i = 0; i < std::size(kTrayMenu); ++i) {
    if (id == kTrayMenu[i].id) return kTrayFirstCommand + i;
  }
  return 0;
}

}  // namespace korvel
