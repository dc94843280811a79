// The tray icon in the notification area and its three-item menu. Built once
// by the set-up; everything here runs on the main thread and returns at once.
#pragma once

#include <windows.h>

#include <string_view>

namespace korvel {

struct TrayMenuItem {
  UINT command;  // the menu item's id, as WM_COMMAND carries it
  const char* id;
  const wchar_t* text;
};

// The icon's id among those of the host window: Windows knows the tray icon
// ("korvel-tray") by its window and this number.
inline constexpr UINT kTrayIconId = 1;
inline constexpr const wchar_t* kTrayTooltip = L"Korvel \u2014 sessions keep running while hidden";
inline constexpr TrayMenuItem kTrayMenu[] = {
    {101, "show", L"Show viewer"},
    {102, "browser", L"Open viewer in browser"},
    {103, "quit", L"Quit Korvel (ends all sessions)"},
};

enum class TrayPointerKind { kClick, kDoubleClick, kEnter, kMove, kLeave };
enum class TrayButton { kLeft, kRight, kMiddle };
enum class TrayButtonState { kDown, kUp };

// One pointer event on the icon; button and state matter for clicks only.
struct TrayPointerEvent {
  TrayPointerKind kind = TrayPointerKind::kClick;
  TrayButton button = TrayButton::kLeft;
  TrayButtonState state = TrayButtonState::kUp;
};

// "show", "browser" or "quit" chosen from the menu; any other id does nothing.
// The browser and the quit run on threads of their own.
void handle_tray_menu_item(std::string_view id);

// A left-button release shows the viewer window; everything else is ignored.
void handle_tray_click(const TrayPointerEvent& event);

}  // namespace korvel
