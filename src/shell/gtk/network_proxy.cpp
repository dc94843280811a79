/*
 * Chooses the proxy settings the user already has, from the desktop's schema or else from the
 * environment, and turns them into rules on a website data manager. The settings pass through
 * proxy_plan, whose mode decides whether the engine is left alone, told to use no proxy, or given
 * a custom list. Setting the rules and reporting them are separate steps that share one string:
 * the first step may fill it, and the later logging step writes it out and empties it.
 */
#include "shell/gtk/network_proxy.h"

#include <gio/gio.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/proxy_plan.h"
#include "supervisor/log.h"

namespace korvel {
namespace {

constexpr const char* kDesktopProxySchema = "org.gnome.system.proxy";

// GLib reads the GNOME desktop's settings in place of the variables there.
bool on_gnome_desktop() {
  const char* desktops = g_getenv("XDG_CURRENT_DESKTOP");
  // The variable is a colon-separated list, so the substring test also accepts a value such as
  // "ubuntu:GNOME".
  return desktops != nullptr && std::strstr(desktops, "GNOME") != nullptr;
}

// "host:port" of one of the desktop's manual proxies, with `scheme`.
std::string desktop_proxy(GSettings* proxy, const char* child, const char* scheme) {
  GSettings* settings = g_settings_get_child(proxy, child);
  gchar* host = g_settings_get_string(settings, "host");
  const int port = g_settings_get_int(settings, "port");
  std::string address;
  if (host != nullptr && *host != '\0' && port > 0) {
    address = std::string(scheme) + "://" + host + ":" + std::to_string(port);
  }
  g_free(host);
  g_object_unref(settings);
  return address;
}

// The desktop's settings, when GLib would follow them; nothing otherwise.
std::optional<ProxySettings> desktop_settings() {
  if (!on_gnome_desktop()) return std::nullopt;
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source != nullptr
                                ? g_settings_schema_source_lookup(source, kDesktopProxySchema, TRUE)
                                : nullptr;
  // g_settings_new ends the process when a schema is not installed, so the lookup has to come
  // first.
  if (schema == nullptr) return std::nullopt;
  g_settings_schema_unref(schema);
  GSettings* proxy = g_settings_new(kDesktopProxySchema);
  ProxySettings settings;
  gchar* mode = g_settings_get_string(proxy, "mode");
  if (g_strcmp0(mode, "auto") == 0) {
    settings.automatic = true;
  } else if (g_strcmp0(mode, "manual") == 0) {
    settings.http = desktop_proxy(proxy, "http", "http");
    // The scheme says how the proxy itself is spoken to, not which traffic it carries, hence
    // "http" here too.
    settings.https = desktop_proxy(proxy, "https", "http");
    settings.ftp = desktop_proxy(proxy, "ftp", "http");
    settings.fallback = desktop_proxy(proxy, "socks", "socks");
    gchar** hosts = g_settings_get_strv(proxy, "ignore-hosts");
    for (gchar** host = hosts; host != nullptr && *host != nullptr; ++host) {
      settings.direct_hosts.emplace_back(*host);
    }
    g_strfreev(hosts);
  }
  g_free(mode);
  g_object_unref(proxy);
  return settings;
}

// Desktop settings win even when their mode is neither "auto" nor "manual": they come back with
// nothing filled in, and the environment is not read.
ProxySettings users_settings() {
  if (auto desktop = desktop_settings()) return *desktop;
  return proxy_settings_from_environment([](const char* name) -> std::optional<std::string> {
    const char* value = g_getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

// Told once the log has its place: the rules are set before the data
// directory is known.
std::string g_rules_line;

}  // namespace

void keep_loopback_off_proxies(WebKitWebsiteDataManager* data) {
  const ProxySettings settings = users_settings();
  const ProxyPlan plan = proxy_plan(settings);
  switch (plan.mode) {
    case ProxyPlan::Mode::kSystem:
      if (settings.automatic) {
        g_rules_line =
            "the desktop configures its proxy automatically; the viewer window follows that "
            "configuration for every address";
      }
      return;
    case ProxyPlan::Mode::kDirect:
      webkit_website_data_manager_set_network_proxy_settings(
          data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
      return;
    case ProxyPlan::Mode::kCustom:
      break;
  }
  // Holds pointers into `plan`'s strings and must end with a null, as WebKit expects of a string
  // array.
  std::vector<const char*> direct;
  for (const auto& host : plan.direct_hosts) direct.push_back(host.c_str());
  direct.push_back(nullptr);
  WebKitNetworkProxySettings* rules = webkit_network_proxy_settings_new(
      plan.fallback.empty() ? nullptr : plan.fallback.c_str(), direct.data());
  for (const auto& [scheme, proxy] : plan.schemes) {
    webkit_network_proxy_settings_add_proxy_for_scheme(rules, scheme.c_str(), proxy.c_str());
  }
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         rules);
  // The setter does not take ownership of `rules`.
  webkit_network_proxy_settings_free(rules);
  g_rules_line =
      "the viewer window uses the user's proxy settings, with loopback addresses going direct";
}

// Writes nothing when no line was left, as in direct mode, or on a second call.
void log_proxy_rules() {
  if (!g_rules_line.empty()) append_log_line(std::exchange(g_rules_line, {}));
}

}  // namespace korvel
