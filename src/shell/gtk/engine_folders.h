// Where the web engine keeps what pages store (local storage, caches).
// Main thread only.
#pragma once

#include <webkit2/webkit2.h>

namespace korvel {

// The engine's data manager: its folders in the user's data and cache
// folders, private to the user; or, when either folder's name cannot be
// handed to the engine as it is on disk, one that keeps everything in memory
// (said once on standard error and in daemon.log), so the engine never
// writes anywhere else, such as the working directory.
WebKitWebsiteDataManager* create_website_data_manager();

}  // namespace korvel
