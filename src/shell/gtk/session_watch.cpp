#include "shell/gtk/session_watch.h"

#include <gdk/gdk.h>
#include <glib-unix.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "shell/gtk/shell.h"
#include "shell/lifecycle.h"
#include "supervisor/log.h"

namespace korvel {
namespace {

struct EndingSignal {
  int number;
  const char* name;
};
constexpr EndingSignal kEndingSignals[] = {
    {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
// Main thread only.
guint g_signal_sources[std::size(kEndingSignals)] = {};
bool g_ending = false;

gboolean on_ending_signal(gpointer data) {
  const auto* signal = static_cast<const EndingSignal*>(data);
  // Removing the sources gives each signal its default action back: a second
  // one while the loop winds down ends the process at once.
  for (guint& source : g_signal_sources) {
    if (source != 0 && source != g_source_get_id(g_main_current_source())) g_source_remove(source);
    source = 0;
  }
  if (!g_ending) {
    g_ending = true;
    append_log_line(signal_ending_line(signal->name));
    request_exit(0);
  }
  return G_SOURCE_REMOVE;
}

// What a display that went away leaves: the line, then the end at once. No
// main loop can run any more, so nothing else is waited for.
[[noreturn]] void end_for_lost_display(const char* name) {
  append_log_line(lost_display_line(name != nullptr ? name : ""));
  _exit(kLostSessionStatus);
}

#ifdef GDK_WINDOWING_X11
std::string g_x11_display_name;

int on_x_io_error(Display*) { end_for_lost_display(g_x11_display_name.c_str()); }
#endif

#ifdef GDK_WINDOWING_WAYLAND
std::string g_wayland_display_name;

// GDK ends the process when the compositor goes (a message or an error, then
// an exit or an abort): "Error reading events from display: …", "Error 32
// (Broken pipe) dispatching to Wayland display.", "Lost connection to Wayland
// compositor.". Its own message is the only hook there is.
bool means_lost_compositor(const char* message) {
  auto has = [message](const char* part) { return std::strstr(message, part) != nullptr; };
  return (has("Error ") || has("Lost connection")) && (has("display") || has("compositor"));
}

// Every message of the process passes here on its way out; GDK's own about
// the display end the process with our line first.
GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  const char* domain = nullptr;
  const char* message = nullptr;
  for (gsize i = 0; i < count; ++i) {
    // Text fields come NUL-terminated (length -1) from g_log and GLib's macros.
    if (fields[i].length != -1) continue;
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = static_cast<const char*>(fields[i].value);
    if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = static_cast<const char*>(fields[i].value);
  }
  if (domain != nullptr && message != nullptr && std::strcmp(domain, "Gdk") == 0 &&
      means_lost_compositor(message)) {
    end_for_lost_display(g_wayland_display_name.c_str());
  }
  return g_log_writer_default(level, fields, count, nullptr);
}
#endif

void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer) {
  static bool told = false;
  if (told) return;
  told = true;
  append_log_line(kLostSessionBusLine);
  request_exit(kLostSessionStatus);
}

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean going_to_sleep = TRUE;
  g_variant_get(parameters, "(b)", &going_to_sleep);
  if (!going_to_sleep) resumed_from_sleep();
}

void on_system_bus(GObject*, GAsyncResult* result, gpointer) {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  // No system bus (a container, a minimal session): the watchdog keeps its pace.
  if (bus == nullptr) return;
  // A system bus that goes away takes only the resume hint with it.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  // Only logind's own name: on the system bus nobody else may own it.
  g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1",
                                     "org.freedesktop.login1.Manager", "PrepareForSleep",
                                     "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     on_prepare_for_sleep, nullptr, nullptr);
  // Kept for the rest of the process, with the subscription.
}

}  // namespace

void end_on_signals() {
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    g_signal_sources[i] = g_unix_signal_add(kEndingSignals[i].number, on_ending_signal,
                                            const_cast<EndingSignal*>(&kEndingSignals[i]));
  }
}

void end_when_the_display_goes() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display)) {
    g_x11_display_name = gdk_display_get_name(display);
    XSetIOErrorHandler(on_x_io_error);
    return;
  }
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    g_wayland_display_name = gdk_display_get_name(display);
    g_log_set_writer_func(write_log, nullptr, nullptr);
  }
#endif
}

void end_when_the_bus_closes(GDBusConnection* bus) {
  if (bus == nullptr) return;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), nullptr);
}

void probe_after_resume() { g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, on_system_bus, nullptr); }

}  // namespace korvel
