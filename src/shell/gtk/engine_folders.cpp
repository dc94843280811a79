#include "shell/gtk/engine_folders.h"

#include <glib/gstdio.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/utf8.h"
#include "shell/manifest.h"
#include "supervisor/app_paths.h"
#include "supervisor/log.h"

namespace korvel {
namespace {

constexpr int kPrivateDirectoryMode = 0700;

// The engine turns a folder's name into text and back again, in some places
// through GLib's file name encoding and in others as UTF-8. A name it cannot
// turn into text becomes an empty one, which is the working directory. Only
// a name that is the same text both ways is sure to come back as the bytes
// it is.
bool engine_can_take(const char* filename) {
  if (!g_path_is_absolute(filename) || !g_utf8_validate(filename, -1, nullptr)) return false;
  gchar* text = g_filename_to_utf8(filename, -1, nullptr, nullptr, nullptr);
  const bool same = text != nullptr && std::strcmp(text, filename) == 0;
  g_free(text);
  return same;
}

// They hold what pages keep, so they are the user's alone: the engine itself
// would make them readable by everyone.
void make_private_directory(const char* directory) {
  g_mkdir_with_parents(directory, kPrivateDirectoryMode);
  g_chmod(directory, kPrivateDirectoryMode);
}

}  // namespace

WebKitWebsiteDataManager* create_website_data_manager() {
  // Where the engine has always kept them, so the viewer's local storage
  // survives a restart.
  gchar* data = g_build_filename(g_get_user_data_dir(), manifest::kPackageName, nullptr);
  gchar* cache = g_build_filename(g_get_user_cache_dir(), manifest::kPackageName, nullptr);
  const char* refused = !engine_can_take(data) ? data : !engine_can_take(cache) ? cache : nullptr;
  WebKitWebsiteDataManager* manager = nullptr;
  if (refused != nullptr) {
    const std::string line = "the web engine keeps nothing on disk in this run: " +
                             path_to_text(std::filesystem::path(refused)) +
                             " cannot be handed to it as the name it has on disk";
    std::fprintf(stderr, "korvel: %s\n", line.c_str());
    // The engine is made before the set-up: the log's place is found now
    // (once, as the set-up would find it) so that the line has somewhere to go.
    resolve_app_paths();
    append_log_line(line);
    manager = webkit_website_data_manager_new_ephemeral();
  } else {
    make_private_directory(data);
    make_private_directory(cache);
    manager = webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory",
                                              cache, nullptr);
  }
  g_free(data);
  g_free(cache);
  return manager;
}

}  // namespace korvel
