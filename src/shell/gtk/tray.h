// The tray icon and its three-item menu. The icon is a StatusNotifierItem on
// the session bus; where no desktop tray host watches for one, a GtkStatusIcon
// stands in. Everything here runs on the GTK main thread.
#pragma once

#include <gtk/gtk.h>

#include <string_view>

namespace korvel {

struct TrayMenuItem {
  const char* id;
  const char* text;
};

inline constexpr const char* kTrayId = "korvel-tray";
inline constexpr const char* kTrayTitle = "Korvel";
inline constexpr const char* kTrayTooltip = "Korvel — sessions keep running while hidden";
inline constexpr TrayMenuItem kTrayMenu[] = {
    {"show", "Show viewer"},
    {"browser", "Open viewer in browser"},
    {"quit", "Quit Korvel (ends all sessions)"},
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
// Never blocks: the browser and the quit run on threads of their own.
void handle_tray_menu_item(GtkApplication* app, std::string_view id);

// A left-button release shows the viewer window; everything else is ignored.
void handle_tray_click(GtkApplication* app, const TrayPointerEvent& event);

}  // namespace korvel
