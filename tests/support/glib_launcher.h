// What a desktop built on GLib makes of a desktop entry file, for tests that
// must not take the product's own reader as the judge of what it wrote:
// GKeyFile reads the [Desktop Entry] strings, and the Exec= line, its field
// codes expanded as a launch without files expands them, is split by
// g_shell_parse_argv, as GLib's launcher does. Header only; needs glib-2.0.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::test {

struct GlibLaunch {
  std::optional<std::vector<std::string>> argv;  // nothing when GLib refuses Exec=
  std::optional<std::string> try_exec;           // nothing when GLib refuses TryExec=
};

inline GlibLaunch glib_launch(std::string_view desktop_file) {
  GlibLaunch launch;
  GKeyFile* file = g_key_file_new();
  if (!g_key_file_load_from_data(file, desktop_file.data(), desktop_file.size(), G_KEY_FILE_NONE,
                                 nullptr)) {
    g_key_file_free(file);
    return launch;
  }
  if (gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr)) {
    // Without files or URIs to open, %% is the only field code that leaves
    // anything behind; the product writes no other.
    std::string command;
    bool other_code = false;
    for (const gchar* c = exec; *c != '\0'; ++c) {
      if (*c == '%') {
        other_code = other_code || c[1] != '%';
        if (c[1] != '\0') ++c;
      }
      command += *c;
    }
    gint argc = 0;
    gchar** argv = nullptr;
    if (!other_code && g_shell_parse_argv(command.c_str(), &argc, &argv, nullptr)) {
      launch.argv.emplace(argv, argv + argc);
      g_strfreev(argv);
    }
    g_free(exec);
  }
  if (gchar* try_exec = g_key_file_get_string(file, "Desktop Entry", "TryExec", nullptr)) {
    launch.try_exec = try_exec;
    g_free(try_exec);
  }
  g_key_file_free(file);
  return launch;
}

}  // namespace korvel::test
