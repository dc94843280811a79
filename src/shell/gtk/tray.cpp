#include "shell/gtk/tray.h"

#include <system_error>
#include <thread>

#include "daemon_client/viewer_url.h"
#include "shell/gtk/shell.h"
#include "shell/gtk/tray_sni.h"
#include "shell/gtk/tray_status_icon.h"
#include "supervisor/launch.h"
#include "supervisor/stop.h"

namespace korvel {
namespace {

// Set once by build_tray; the tray lives until the process ends.
GtkApplication* g_tray_app = nullptr;
GdkPixbuf* g_tray_icon = nullptr;

// The stand-in icon shows exactly while no tray host shows the item.
void on_tray_host_changed(bool shown) { show_status_icon(g_tray_app, g_tray_icon, !shown); }

void start_quit(GtkApplication* app) {
  if (quitting.exchange(true)) return;
  hide_viewer_window(app);
  try {
    std::thread([] { run_quit_sequence(request_exit); }).detach();
  } catch (const std::system_error&) {
    // Without a thread of its own the quit still has to end the sessions, so
    // it runs here; the window is hidden already and the process ends after.
    run_quit_sequence(request_exit);
  }
}

}  // namespace

void handle_tray_menu_item(GtkApplication* app, std::string_view id) {
  if (id == "show") {
    show_viewer_window(app);
  } else if (id == "browser") {
    try {
      std::thread(open_viewer_in_browser).detach();
    } catch (const std::system_error&) {
      // The user can choose the item again; nothing else depends on it.
    }
  } else if (id == "quit") {
    start_quit(app);
  }
}

void handle_tray_click(GtkApplication* app, const TrayPointerEvent& event) {
  if (event.kind == TrayPointerKind::kClick && event.button == TrayButton::kLeft &&
      event.state == TrayButtonState::kUp) {
    show_viewer_window(app);
  }
}

bool build_tray(GtkApplication* app, GError** error) {
  GdkPixbuf* icon = gdk_pixbuf_new_from_resource(kIconResourcePath, error);
  if (icon == nullptr) return false;
  g_tray_app = app;
  g_tray_icon = icon;

  // Without a session bus (or when the item cannot be exported) only the
  // stand-in icon is left; otherwise it appears when no tray host shows the item.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool exported =
      bus != nullptr && export_status_notifier_item(app, bus, icon, on_tray_host_changed, nullptr);
  if (bus != nullptr) g_object_unref(bus);
  if (!exported) show_status_icon(app, icon, true);
  return true;
}

}  // namespace korvel
