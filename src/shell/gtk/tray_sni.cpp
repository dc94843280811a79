/*
 * Publishes the tray item as a D-Bus object and keeps one Item record in step with two things that
 * arrive separately: the outcome of claiming a bus name, and the coming and going of a watcher.
 * Once both are there the item is registered. The watcher's reply leads to a question about tray
 * hosts, and the combined answer goes to the listener given at export. Requests are asynchronous
 * and stamped with a generation, so answers meant for a departed watcher are dropped. Clicks and
 * menu choices go the other way, from the bus into the shared tray actions.
 */
#include "shell/gtk/tray_sni.h"

#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <cstring>
#include <string>
#include <vector>

#include "shell/gtk/shell.h"
#include "shell/gtk/tray.h"
#include "shell/manifest.h"

namespace korvel {
namespace {

// Registration hands the watcher only a bus name, so the item has to sit at the path hosts look
// for by convention.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Used twice, for the menu server and for the Menu property; the two must agree or the host opens
// no menu.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kMenuItemIdKey = "korvel-tray-item-id";

// GDBus serves only what is declared here and checks types against it, so a property added or
// changed here needs a matching branch, with exactly this type, in get_property.
constexpr const char kIntrospection[] = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/>
      <arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/>
      <arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus">
      <arg name="status" type="s"/>
    </signal>
  </interface>
</node>)xml";

// One instance, handed as user data to the bus callbacks. It owns a reference on bus and on
// icon_pixmap. on_host_changed is called without a null check, so it must be set.
struct Item {
  GtkApplication* app = nullptr;
  GDBusConnection* bus = nullptr;
  GVariant* icon_pixmap = nullptr;
  std::string icon_name;
  TrayHostChanged on_host_changed = nullptr;
  DbusmenuServer* menu_server = nullptr;
  // The name handed to watchers: our well-known name once the bus settled
  // its ownership, else the connection's unique name.
  std::string service;
  // Turns true on the first answer about the name, whether won or lost, and never goes back. Until
  // then service is empty and nothing may be registered.
  bool name_settled = false;
  // The unique name of the watcher present now, empty while there is none.
  std::string watcher;
  // Bumped whenever the watcher changes, so a late reply from an earlier one
  // is not taken for the present one's.
  unsigned watcher_generation = 0;
  // The present watcher took the item, and says a tray host shows its items:
  // a watcher alone (without a panel) shows nothing.
  bool accepted = false;
  // Counts only together with accepted. It is false for a new watcher until that watcher has
  // answered the property query.
  bool host_registered = false;
  // Subscription ids tied to the present watcher's unique name; 0 means not subscribed.
  guint host_signals[2] = {0, 0};
};

// Travels with one pending call and is freed by its reply callback, which runs on failure too. The
// generation is the one current at sending: a call sent at 1 is stale once the watcher vanishes
// (2) and another appears (3).
struct RegistrationCall {
  Item* item;
  unsigned generation;
};

// One pixmap in the item's format: ARGB32 in network byte order, not premultiplied.
void add_pixmap(GVariantBuilder* list, GdkPixbuf* icon) {
  int width = gdk_pixbuf_get_width(icon);
  int height = gdk_pixbuf_get_height(icon);
  int stride = gdk_pixbuf_get_rowstride(icon);
  int channels = gdk_pixbuf_get_n_channels(icon);
  bool has_alpha = gdk_pixbuf_get_has_alpha(icon);
  const guint8* pixels = gdk_pixbuf_read_pixels(icon);
  std::vector<guint8> argb;
  argb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    // Rows are stepped by stride, not by width times channels, because a row can end in padding: 3
    // pixels of 3 channels use 9 bytes but may occupy 12.
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guint8* p = row + static_cast<std::ptrdiff_t>(x) * channels;
      // Without alpha a pixel has only three bytes, so p[3] would already be the next pixel's red;
      // such pixels are written as opaque instead. Pushing single bytes in the order A, R, G, B
      // gives network order on any machine.
      argb.push_back(has_alpha ? p[3] : 0xff);
      argb.push_back(p[0]);
      argb.push_back(p[1]);
      argb.push_back(p[2]);
    }
  }
  // The array copies the bytes, so the local vector may go afterwards. A 16 x 16 icon contributes
  // 16 * 16 * 4 = 1024 bytes.
  g_variant_builder_add(
      list, "(ii@ay)", width, height,
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guint8)));
}

// Every size of the built-in icon set; the host picks the one it draws.
GVariant* icon_set_pixmaps(GError** error) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  for (const char* path : kIconSetResourcePaths) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_resource(path, error);
    if (icon == nullptr) {
      // One unreadable size fails the whole set; clearing the builder releases the pixmaps already
      // added.
      g_variant_builder_clear(&list);
      return nullptr;
    }
    add_pixmap(&list, icon);
    g_object_unref(icon);
  }
  // The finished variant is floating. Sinking it gives the caller a real reference, which lets the
  // same value be served for many property reads.
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

// The installed icon's name when the hicolor theme (where packages put
// application icons) has it, so the host draws it from the theme at its
// own size; empty otherwise, and the host draws the pixmaps.
std::string installed_icon_name() {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return {};
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, manifest::kPackageName, 128,
                                                 GTK_ICON_LOOKUP_FORCE_SIZE);
  if (info == nullptr) return {};
  const gchar* file = gtk_icon_info_get_filename(info);
  // The path belongs to info, so it is tested before info is released. It can be null for an icon
  // that has no file. A match in another theme or directory does not count.
  const bool in_hicolor = file != nullptr && std::strstr(file, "/icons/hicolor/") != nullptr;
  g_object_unref(info);
  return in_hicolor ? manifest::kPackageName : "";
}

// With no elements to infer a type from, the element type has to be given. The result is floating
// and is consumed by whoever takes it.
GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// GDBus takes over one reference to whatever is returned: new values are floating, while the
// stored icon_pixmap gets an extra reference so that the item keeps its own.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* name, GError** error, gpointer data) {
  auto* item = static_cast<Item*>(data);
  std::string_view property = name;
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string(kTrayId);
  if (property == "Title") return g_variant_new_string(kTrayTitle);
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  if (property == "IconPixmap") return g_variant_ref(item->icon_pixmap);
  if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return no_pixmaps();
  if (property == "IconName") return g_variant_new_string(item->icon_name.c_str());
  if (property == "OverlayIconName" || property == "AttentionIconName" ||
      property == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (property == "ToolTip") {
    // The fields are icon name, icon pixmaps, title and text; the tooltip goes in as the title,
    // and the rest stays empty.
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), kTrayTooltip, "");
  }
  // False tells the host that a primary click should call Activate instead of opening the menu.
  if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (property == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// The host's clicks: Activate is the primary (left) button, SecondaryActivate
// the middle one. The host opens the menu itself from the Menu property.
void call_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                 GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  std::string_view method = name;
  TrayPointerEvent click;
  if (method == "Activate") {
    click.button = TrayButton::kLeft;
    handle_tray_click(click, tray_window());
  } else if (method == "SecondaryActivate") {
    click.button = TrayButton::kMiddle;
    handle_tray_click(click, tray_window());
  } else if (method == "ContextMenu") {
    click.button = TrayButton::kRight;
    handle_tray_click(click, tray_window());
  }
  // Every call is answered, including Scroll, which does nothing else; without a reply the caller
  // would wait until its timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// There is no setter because every property is declared read-only.
constexpr GDBusInterfaceVTable kItemVTable = {call_method, get_property, nullptr, {}};

// Needs both flags, and may repeat a value the listener has already heard, so the listener must
// cope with the same answer twice.
void report_host(Item* item) { item->on_host_changed(item->accepted && item->host_registered); }

void on_host_property(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<RegistrationCall*>(data);
  Item* item = call->item;
  // Read before call is freed. The reply is still finished and released below when it is stale;
  // only its effect on the item is skipped.
  bool current = call->generation == item->watcher_generation;
  delete call;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  bool registered = false;
  if (reply != nullptr) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // A variant can hold any type, so the type is checked before the boolean is read. A wrong type
    // or a failed call counts as no host.
    registered =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  if (!current) return;
  item->host_registered = registered;
  report_host(item);
}

// Asks for the state afresh instead of trusting the signal that led here, since one host leaving
// does not mean that none is left. The call goes to the watcher's unique name, so a successor
// cannot answer it.
void ask_whether_a_host_shows_items(Item* item) {
  if (item->watcher.empty()) return;
  g_dbus_connection_call(item->bus, item->watcher.c_str(), kWatcherPath,
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                         on_host_property, new RegistrationCall{item, item->watcher_generation});
}

// StatusNotifierHostRegistered or ...Unregistered: a panel came or went.
void on_host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                    GVariant*, gpointer data) {
  ask_whether_a_host_shows_items(static_cast<Item*>(data));
}

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<RegistrationCall*>(data);
  Item* item = call->item;
  bool current = call->generation == item->watcher_generation;
  delete call;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // Only success matters; the content of the reply is ignored, and an error means the item was not
  // taken.
  bool accepted = reply != nullptr;
  if (reply != nullptr) g_variant_unref(reply);
  g_clear_error(&error);
  if (!current) return;
  item->accepted = accepted;
  // Usually reports false at first, as the host query is only sent next; its reply then reports
  // again.
  report_host(item);
  if (accepted) ask_whether_a_host_shows_items(item);
}

// Called both when the name settles and when a watcher appears. Whichever happens first returns
// here without effect, and the later one sends the registration.
void register_with_watcher(Item* item) {
  if (item->watcher.empty() || !item->name_settled) return;
  g_dbus_connection_call(item->bus, item->watcher.c_str(), kWatcherPath, kWatcherInterface,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", item->service.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_registered,
                         new RegistrationCall{item, item->watcher_generation});
}

void on_name_acquired(GDBusConnection*, const gchar* name, gpointer data) {
  auto* item = static_cast<Item*>(data);
  item->service = name;
  item->name_settled = true;
  register_with_watcher(item);
}

// Another process holds the name (a pid clash across namespaces): watchers
// take the unique name just as well.
void on_name_lost(GDBusConnection* bus, const gchar*, gpointer data) {
  auto* item = static_cast<Item*>(data);
  if (const gchar* unique = g_dbus_connection_get_unique_name(bus)) item->service = unique;
  // A first loss settles the name and registers. A later loss only changes what the next watcher
  // is told.
  bool was_settled = item->name_settled;
  item->name_settled = true;
  if (!was_settled) register_with_watcher(item);
}

// Does not report by itself: a vanished watcher is reported at once, while a newly appeared one is
// reported when it answers. The old subscriptions must go, as they name a sender that is no longer
// the watcher.
void forget_watcher(Item* item) {
  item->watcher.clear();
  ++item->watcher_generation;
  item->accepted = false;
  item->host_registered = false;
  for (guint& id : item->host_signals) {
    if (id != 0) g_dbus_connection_signal_unsubscribe(item->bus, id);
    id = 0;
  }
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  auto* item = static_cast<Item*>(data);
  forget_watcher(item);
  item->watcher = owner;
  static const char* const kHostSignals[] = {"StatusNotifierHostRegistered",
                                             "StatusNotifierHostUnregistered"};
  // Subscribed before registering, so a host that comes or goes while the registration is under
  // way is still noticed.
  for (std::size_t i = 0; i < std::size(kHostSignals); ++i) {
    item->host_signals[i] = g_dbus_connection_signal_subscribe(
        item->bus, owner, kWatcherInterface, kHostSignals[i], kWatcherPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_host_signal, item, nullptr);
  }
  register_with_watcher(item);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* item = static_cast<Item*>(data);
  forget_watcher(item);
  report_host(item);
}

void on_menu_item_activated(DbusmenuMenuitem* menu_item, guint, gpointer) {
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(menu_item), kMenuItemIdKey));
  if (id != nullptr) handle_tray_menu_item(id, tray_window());
}

void export_menu(Item* item) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const TrayMenuItem& entry : kTrayMenu) {
    DbusmenuMenuitem* menu_item = dbusmenu_menuitem_new();
    dbusmenu_menuitem_property_set(menu_item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text);
    dbusmenu_menuitem_property_set_bool(menu_item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
    // Stores the bare pointer without a copy or a free function, so the id text must outlive the
    // menu. The cast only satisfies the signature; the text is only read.
    g_object_set_data(G_OBJECT(menu_item), kMenuItemIdKey, const_cast<char*>(entry.id));
    g_signal_connect(menu_item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(on_menu_item_activated), item);
    dbusmenu_menuitem_child_append(root, menu_item);
    // The parent holds its own reference after the append, so the local one is dropped; the root
    // is treated the same way once the server has it.
    g_object_unref(menu_item);
  }
  item->menu_server = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(item->menu_server, root);
  g_object_unref(root);
}

// The process id keeps the names of separate processes apart: pid 4321 gives
// org.kde.StatusNotifierItem-4321-1.
std::string item_bus_name() {
  GCredentials* credentials = g_credentials_new();
  long pid = static_cast<long>(g_credentials_get_unix_pid(credentials, nullptr));
  g_object_unref(credentials);
  return "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1";
}

}  // namespace

// The steps that can fail come first and undo themselves. The object and its menu are exported
// before the name is claimed and the watcher is watched, so a watcher that hears of the item can
// read it straight away.
bool export_status_notifier_item(GtkApplication* app, GDBusConnection* bus,
                                 TrayHostChanged on_host_changed, GError** error) {
  GVariant* pixmaps = icon_set_pixmaps(error);
  if (pixmaps == nullptr) return false;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, error);
  if (node == nullptr) {
    g_variant_unref(pixmaps);
    return false;
  }
  // Borrowed from node, so node is released only after the registration, which keeps its own
  // reference to the interface.
  GDBusInterfaceInfo* interface = g_dbus_node_info_lookup_interface(node, kItemInterface);
  // Lives as long as the process: the tray is never torn down.
  auto* item = new Item;
  item->app = app;
  item->bus = G_DBUS_CONNECTION(g_object_ref(bus));
  item->icon_pixmap = pixmaps;
  item->icon_name = installed_icon_name();
  item->on_host_changed = on_host_changed;
  guint registration = g_dbus_connection_register_object(bus, kItemPath, interface, &kItemVTable,
                                                         item, nullptr, error);
  g_dbus_node_info_unref(node);
  if (registration == 0) {
    g_variant_unref(item->icon_pixmap);
    g_object_unref(item->bus);
    delete item;
    return false;
  }
  export_menu(item);
  // Without queueing, a name that is already taken is reported as lost at once instead of leaving
  // the item waiting for its owner to go.
  g_bus_own_name_on_connection(bus, item_bus_name().c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                               on_name_acquired, on_name_lost, item, nullptr);
  g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                 on_watcher_appeared, on_watcher_vanished, item, nullptr);
  return true;
}

}  // namespace korvel
