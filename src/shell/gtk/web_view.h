// The viewer window's web content: the app's own scheme serving the boot page
// from the executable, and the page-to-host bridge. Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace korvel {

// Where the viewer window starts.
inline constexpr const char* kBootPageUri = "korvel://app/index.html";

// The boot page's address, with or without a fragment.
bool is_boot_page(const char* uri);

// Makes the program's one web context (the app's scheme, no downloads)
// now; otherwise the first web view makes it.
void prepare_web_engine();

// A web view with the bridge installed, not yet loading anything.
GtkWidget* create_web_view();

}  // namespace korvel
