#include "shell/gtk/tray.h"

#include "shell/gtk/shell.h"
#include "shell/gtk/tray_sni.h"
#include "shell/gtk/tray_status_icon.h"

namespace korvel {
namespace {

// Set once by build_tray; the tray lives until the process ends.
GtkApplication* g_tray_app = nullptr;
GdkPixbuf* g_tray_icon = nullptr;

// The stand-in icon shows exactly while no tray host shows the item.
void on_tray_host_changed(bool shown) { show_status_icon(g_tray_app, g_tray_icon, !shown); }

void show_window() { show_viewer_window(g_tray_app); }
void hide_window() { hide_viewer_window(g_tray_app); }

}  // namespace

const TrayWindow& tray_window() {
  static constexpr TrayWindow kWindow{show_window, hide_window, request_exit};
  return kWindow;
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
