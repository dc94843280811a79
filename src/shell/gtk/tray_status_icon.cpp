/*
 * Keeps one GtkStatusIcon with a popup menu and passes what the user does with it to the shared
 * tray handlers. show_status_icon builds it the first time it should be visible on an X11 display,
 * and afterwards only switches its visibility. Mouse signals are turned into a TrayPointerEvent
 * for handle_tray_click, menu choices go by id to handle_tray_menu_item, and changes of the
 * "embedded" property go to the caller's callback.
 */
#include "shell/gtk/tray_status_icon.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include "shell/gtk/tray.h"

// GtkStatusIcon is deprecated, yet it is the one way to reach an XEmbed tray.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace korvel {
namespace {

constexpr const char* kMenuItemIdKey = "korvel-tray-item-id";

struct StatusIcon {
  GtkApplication* app = nullptr;
  GtkStatusIcon* icon = nullptr;
  GtkWidget* menu = nullptr;
  StatusIconEmbedded on_embedded = nullptr;
};

// Created on first use; lives until the process ends.
StatusIcon* g_status_icon = nullptr;

// An XEmbed tray exists on an X display only: on any other (Wayland) the
// stand-in could never be shown, and GTK cannot even make one there.
bool display_has_xembed() {
#ifdef GDK_WINDOWING_X11
  // GObject type checks fail on null, so having no default display also gives false.
  return GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
  return false;
#endif
}

TrayPointerEvent pointer_event(const GdkEventButton* event) {
  TrayPointerEvent pointer;
  // GDK reports a double click as press, release, press, 2BUTTON_PRESS, release: two plain downs
  // come before the kDoubleClick, and the last release is a kClick with kUp.
  pointer.kind =
      event->type == GDK_2BUTTON_PRESS ? TrayPointerKind::kDoubleClick : TrayPointerKind::kClick;
  pointer.state = event->type == GDK_BUTTON_RELEASE ? TrayButtonState::kUp : TrayButtonState::kDown;
  pointer.button = event->button == GDK_BUTTON_SECONDARY ? TrayButton::kRight
                   : event->button == GDK_BUTTON_MIDDLE  ? TrayButton::kMiddle
                                                         : TrayButton::kLeft;
  return pointer;
}

// Returns false so that GTK goes on to its own handling (the menu on a right
// press).
gboolean on_button_event(GtkStatusIcon*, GdkEventButton* event, gpointer) {
  // GDK has already sent an ordinary press for the third click, so passing this event on would
  // count it twice.
  if (event->type == GDK_3BUTTON_PRESS) return FALSE;
  if (event->button == GDK_BUTTON_PRIMARY || event->button == GDK_BUTTON_MIDDLE ||
      event->button == GDK_BUTTON_SECONDARY) {
    handle_tray_click(pointer_event(event), tray_window());
  }
  return FALSE;
}

void on_popup_menu(GtkStatusIcon*, guint, guint, gpointer data) {
  auto* status_icon = static_cast<StatusIcon*>(data);
  // With a null trigger event GTK uses the event being handled now, so this call must stay inside
  // the signal handler.
  gtk_menu_popup_at_pointer(GTK_MENU(status_icon->menu), nullptr);
}

void on_menu_item_activate(GtkMenuItem* menu_item, gpointer) {
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(menu_item), kMenuItemIdKey));
  if (id != nullptr) handle_tray_menu_item(id, tray_window());
}

void on_embedded_changed(GtkStatusIcon* icon, GParamSpec*, gpointer data) {
  auto* status_icon = static_cast<StatusIcon*>(data);
  // There is no null check here, so the callback given to show_status_icon must not be null.
  status_icon->on_embedded(gtk_status_icon_is_embedded(icon));
}

StatusIcon* create_status_icon(GtkApplication* app, GdkPixbuf* image,
                               StatusIconEmbedded on_embedded) {
  auto* status_icon = new StatusIcon;
  status_icon->app = app;
  status_icon->on_embedded = on_embedded;
  status_icon->menu = gtk_menu_new();
  g_object_ref_sink(status_icon->menu);
  for (const TrayMenuItem& entry : kTrayMenu) {
    GtkWidget* menu_item = gtk_menu_item_new_with_label(entry.text);
    // Only the pointer is stored, without a copy or a destroy function, so entry.id must outlive
    // the menu item.
    g_object_set_data(G_OBJECT(menu_item), kMenuItemIdKey, const_cast<char*>(entry.id));
    g_signal_connect(menu_item, "activate", G_CALLBACK(on_menu_item_activate), status_icon);
    gtk_menu_shell_append(GTK_MENU_SHELL(status_icon->menu), menu_item);
  }
  // GTK creates menu items hidden; without this the menu would open empty.
  gtk_widget_show_all(status_icon->menu);

  status_icon->icon = gtk_status_icon_new_from_pixbuf(image);
  gtk_status_icon_set_name(status_icon->icon, kTrayId);
  gtk_status_icon_set_title(status_icon->icon, kTrayTitle);
  gtk_status_icon_set_tooltip_text(status_icon->icon, kTrayTooltip);
  g_signal_connect(status_icon->icon, "button-press-event", G_CALLBACK(on_button_event),
                   status_icon);
  g_signal_connect(status_icon->icon, "button-release-event", G_CALLBACK(on_button_event),
                   status_icon);
  g_signal_connect(status_icon->icon, "popup-menu", G_CALLBACK(on_popup_menu), status_icon);
  g_signal_connect(status_icon->icon, "notify::embedded", G_CALLBACK(on_embedded_changed),
                   status_icon);
  return status_icon;
}

}  // namespace

void show_status_icon(GtkApplication* app, GdkPixbuf* icon, bool visible,
                      StatusIconEmbedded on_embedded) {
  // Once the icon exists only `visible` counts: another image or callback in a later call is
  // ignored.
  if (g_status_icon == nullptr) {
    if (!visible || !display_has_xembed()) return;
    g_status_icon = create_status_icon(app, icon, on_embedded);
  }
  gtk_status_icon_set_visible(g_status_icon->icon, visible);
}

}  // namespace korvel

G_GNUC_END_IGNORE_DEPRECATIONS
