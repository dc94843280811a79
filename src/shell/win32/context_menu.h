// The viewer window's context menu: the runtime's default menu with only its
// editing items. Navigation, saving, printing and everything else go, so a
// spent login code is never reloaded from it. The choice is a pure function
// over the menu's rows; trim() applies it to WebView2's request. Main thread
// only.
#pragma once

#include <windows.h>
// windows.h first: the SDK's header relies on its types.
#include <WebView2.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace korvel::context_menu {

// One item of the default menu: its name (ICoreWebView2ContextMenuItem's
// Name) and whether it is a separator.
struct Row {
  std::wstring_view name;
  bool separator = false;
};

// The positions of the rows that stay, in order: the editing items, with a
// separator only between two of them where the menu had one or more.
std::vector<std::size_t> kept_rows(const std::vector<Row>& rows);

// ContextMenuRequested: removes every other item from the menu; when none is
// left, or the menu cannot be trimmed, no menu shows.
void trim(ICoreWebView2ContextMenuRequestedEventArgs* args);

}  // namespace korvel::context_menu
