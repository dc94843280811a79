/*
 * Cuts the web engine's own context menu down to its editing items just before it is shown. The
 * signal handler gets the menu the engine has already filled, has it trimmed in place, and turns
 * the result into the signal's answer: show what is left, or show nothing. Nothing is kept between
 * two menus, so connecting the handler once per web view is enough.
 */
#include "shell/gtk/context_menu.h"

namespace korvel {
namespace {

// An allow list: an action not named here falls to the default and is dropped, so an item that
// should appear has to be added as a case.
bool is_editing_item(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_URL_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      return true;
    default:
      return false;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  // TRUE keeps the engine from showing a menu at all.
  return trim_context_menu(menu) ? FALSE : TRUE;
}

}  // namespace

bool trim_context_menu(WebKitContextMenu* menu) {
  // Walks from the end, so removing an item leaves the ones still to see in place.
  bool separator_follows = true;
  // The test comes before the decrement, so three items are visited as 2, 1, 0, and an empty menu
  // is not entered although the index is unsigned.
  for (guint i = webkit_context_menu_get_n_items(menu); i-- > 0;) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    const bool separator = webkit_context_menu_item_is_separator(item);
    // Back, separator, Copy, separator, Reload: from the end, Reload goes, its separator goes
    // because nothing kept follows, Copy stays, the first separator stays, Back goes. That leaves
    // separator, Copy for the step after the loop.
    const bool keep = separator ? !separator_follows
                                : is_editing_item(webkit_context_menu_item_get_stock_action(item));
    if (!keep) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    // Updated for kept items only, so two separators with nothing but dropped items between them
    // shrink to one.
    separator_follows = separator;
  }
  // One separator may be left at the top.
  if (webkit_context_menu_get_n_items(menu) > 0) {
    WebKitContextMenuItem* first = webkit_context_menu_first(menu);
    if (webkit_context_menu_item_is_separator(first)) webkit_context_menu_remove(menu, first);
  }
  return webkit_context_menu_get_n_items(menu) > 0;
}

void trim_context_menus(WebKitWebView* web_view) {
  g_signal_connect(web_view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace korvel
