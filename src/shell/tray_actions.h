// What the tray means, the same on every desktop: its identity, its three
// menu items, and the actions behind them and behind a click. Each window
// shell draws the icon and the menu its own way and supplies the window
// operations. Handlers run on the shell's main thread and never block.
#pragma once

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

// The window operations of the shell the tray belongs to.
struct TrayWindow {
  void (*show)();
  void (*hide)();
  // Ends the process with the status; callable from any thread.
  void (*request_exit)(int status);
};

// "show", "browser" or "quit" chosen from the menu; any other id does nothing.
// The browser and the quit run on threads of their own.
void handle_tray_menu_item(std::string_view id, const TrayWindow& window);

// A left-button release shows the viewer window; everything else is ignored.
void handle_tray_click(const TrayPointerEvent& event, const TrayWindow& window);

}  // namespace korvel
