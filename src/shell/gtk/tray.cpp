#include "shell/gtk/tray.h"

#include "shell/gtk/shell.h"
#include "shell/gtk/tray_sni.h"
#include "shell/gtk/tray_status_icon.h"
#include "supervisor/log.h"

namespace korvel {
namespace {

// A panel takes a moment to pick up a new item or to embed an icon; only
// after this long does no icon on screen mean no tray at all.
constexpr guint kTrayGraceSeconds = 5;
constexpr const char* kNoTrayLine =
    "no tray shows Korvel's icon: the desktop's Korvel entry offers \"Show viewer\", \"Open "
    "viewer in browser\" and \"Quit Korvel (ends all sessions)\"";

// Set once by build_tray (or by the first desktop action); the tray lives
// until the process ends.
GtkApplication* g_tray_app = nullptr;
GdkPixbuf* g_tray_icon = nullptr;
// What shows the icon now: a tray host the item, an XEmbed tray the stand-in.
bool g_item_shown = false;
bool g_stand_in_embedded = false;
bool g_grace_over = false;
bool g_told_no_tray = false;

void tell_when_nothing_shows_the_icon() {
  if (!g_grace_over || g_told_no_tray || g_item_shown || g_stand_in_embedded) return;
  g_told_no_tray = true;
  append_log_line(kNoTrayLine);
}

gboolean end_grace(gpointer) {
  g_grace_over = true;
  tell_when_nothing_shows_the_icon();
  return G_SOURCE_REMOVE;
}

void on_stand_in_embedded(bool embedded) {
  g_stand_in_embedded = embedded;
  tell_when_nothing_shows_the_icon();
}

// The stand-in icon shows exactly while no tray host shows the item.
void on_tray_host_changed(bool shown) {
  g_item_shown = shown;
  show_status_icon(g_tray_app, g_tray_icon, !shown, on_stand_in_embedded);
  if (shown) g_stand_in_embedded = false;
  tell_when_nothing_shows_the_icon();
}

void show_window() {
  if (g_tray_app != nullptr) show_viewer_window(g_tray_app);
}

void hide_window() {
  if (g_tray_app != nullptr) hide_viewer_window(g_tray_app);
}

}  // namespace

const TrayWindow& tray_window() {
  static constexpr TrayWindow kWindow{show_window, hide_window, request_exit};
  return kWindow;
}

void run_tray_action(GtkApplication* app, std::string_view id) {
  if (g_tray_app == nullptr) g_tray_app = app;
  handle_tray_menu_item(id, tray_window());
}

bool build_tray(GtkApplication* app, GError** error) {
  GdkPixbuf* icon = gdk_pixbuf_new_from_resource(kIconResourcePath, error);
  if (icon == nullptr) return false;
  g_tray_app = app;
  g_tray_icon = icon;
  g_timeout_add_seconds(kTrayGraceSeconds, end_grace, nullptr);

  // Without a session bus (or when the item cannot be exported) only the
  // stand-in icon is left; otherwise it appears when no tray host shows the item.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool exported =
      bus != nullptr && export_status_notifier_item(app, bus, on_tray_host_changed, nullptr);
  if (bus != nullptr) g_object_unref(bus);
  if (!exported) show_status_icon(app, icon, true, on_stand_in_embedded);
  return true;
}

}  // namespace korvel
