// The viewer window. It is created once and never destroyed; other code finds
// it by its label, kept as data on the application.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <webkit2/webkit2.h>

#include "shell/gtk/shell.h"
#include "shell/gtk/web_policy.h"
#include "shell/gtk/web_view.h"
#include "shell/manifest.h"
#include "shell/viewer_geometry.h"

namespace korvel {
namespace {

constexpr const char* kWindowKey = "korvel-window:main";
using viewer_geometry::kDefaultHeight;
using viewer_geometry::kDefaultWidth;
using viewer_geometry::kMinHeight;
using viewer_geometry::kMinWidth;

GtkWindow* find_window(GtkApplication* app, const char* key) {
  return static_cast<GtkWindow*>(g_object_get_data(G_OBJECT(app), key));
}

gboolean hide_instead_of_closing(GtkWidget* window, GdkEvent*, gpointer) {
  gtk_widget_hide(window);
  return TRUE;
}

// A plain present() is ignored by window managers that think the user is busy
// elsewhere; a fresh server timestamp counts as user intent.
guint32 present_timestamp(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
    return gdk_x11_get_server_time(gdk_window);
  }
#else
  (void)window;
#endif
  return GDK_CURRENT_TIME;
}

}  // namespace

GtkWindow* create_viewer_window(GtkApplication* app, bool autostarted, GError** error) {
  if (find_window(app, kWindowKey) != nullptr) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_EXISTS, "the window \"main\" already exists");
    return nullptr;
  }
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window, viewer_geometry::kTitle);
  gtk_window_set_default_size(window, kDefaultWidth, kDefaultHeight);
  GdkGeometry geometry{};
  geometry.min_width = kMinWidth;
  geometry.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(kIconResourcePath, nullptr)) {
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }

  GtkWidget* web_view = create_web_view();
  gtk_container_add(GTK_CONTAINER(window), web_view);
  gtk_widget_show(web_view);
  gtk_widget_grab_focus(web_view);
  g_object_set_data(G_OBJECT(app), kWindowKey, window);

  // The boot page does its work whether or not anyone sees it, so the content
  // loads now in both cases; only the visibility differs.
  load_boot_page(WEBKIT_WEB_VIEW(web_view));
  if (!autostarted) gtk_window_present(window);
  return window;
}

void hide_on_close(GtkWindow* window) {
  g_signal_connect(window, "delete-event", G_CALLBACK(hide_instead_of_closing), nullptr);
}

void show_viewer_window(GtkApplication* app) {
  GtkWindow* window = find_window(app, kWindowKey);
  if (window == nullptr) return;
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_deiconify(window);
  gtk_window_present_with_time(window, present_timestamp(window));
}

void hide_viewer_window(GtkApplication* app) {
  if (GtkWindow* window = find_window(app, kWindowKey)) gtk_widget_hide(GTK_WIDGET(window));
}

}  // namespace korvel
