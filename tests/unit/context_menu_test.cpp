// The viewer window's context menu, trimmed on the web engine's own items.
#include "shell/gtk/context_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel {
namespace {

using Action = WebKitContextMenuAction;
// Marks a separator in the plain action lists, both those engine_menu builds from and those
// actions_of reads back, so a whole menu can be compared with one ==.
constexpr Action kSeparator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;

// The menu the engine would offer: its stock items, kSeparator for a separator.
WebKitContextMenu* engine_menu(const std::vector<Action>& actions) {
  // The caller owns the returned menu and must g_object_unref it. The items start out floating, so
  // the append takes them over and they go with the menu.
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (Action action : actions) {
    webkit_context_menu_append(menu, action == kSeparator
                                         ? webkit_context_menu_item_new_separator()
                                         : webkit_context_menu_item_new_from_stock_action(action));
  }
  return menu;
}

std::vector<Action> actions_of(WebKitContextMenu* menu) {
  std::vector<Action> actions;
  // The list belongs to the menu, so it is walked but not freed. An empty menu gives a null list
  // and hence an empty vector.
  for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
    auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
    actions.push_back(webkit_context_menu_item_is_separator(entry)
                          ? kSeparator
                          : webkit_context_menu_item_get_stock_action(entry));
  }
  return actions;
}

// The cases also pin down the separators: two left side by side become one (copy, separator,
// separator, select all ends as copy, separator, select all), and one left at the start or end
// goes too, as with media and the link. The text field's menu, with nothing to drop, must come
// through unchanged.
TEST(ContextMenuTest, KeepsEditingItemsAndDropsTheBrowsersOwn) {
  constexpr Action kBack = WEBKIT_CONTEXT_MENU_ACTION_GO_BACK;
  constexpr Action kForward = WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD;
  constexpr Action kStop = WEBKIT_CONTEXT_MENU_ACTION_STOP;
  constexpr Action kReload = WEBKIT_CONTEXT_MENU_ACTION_RELOAD;
  constexpr Action kCut = WEBKIT_CONTEXT_MENU_ACTION_CUT;
  constexpr Action kCopy = WEBKIT_CONTEXT_MENU_ACTION_COPY;
  constexpr Action kPaste = WEBKIT_CONTEXT_MENU_ACTION_PASTE;
  constexpr Action kSelectAll = WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL;
  constexpr Action kCopyLink = WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD;
  static const struct {
    const char* what;
    std::vector<Action> offered;
    std::vector<Action> left;
  } cases[] = {
      {"the page, nothing selected", {kBack, kForward, kStop, kReload}, {}},
      {"a selection",
       {kCopy, kSeparator, kBack, kForward, kReload, kSeparator, kSelectAll},
       {kCopy, kSeparator, kSelectAll}},
      {"the terminal's text field",
       {kCut, kCopy, kPaste, WEBKIT_CONTEXT_MENU_ACTION_DELETE, kSeparator, kSelectAll, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, WEBKIT_CONTEXT_MENU_ACTION_UNICODE},
       {kCut, kCopy, kPaste, WEBKIT_CONTEXT_MENU_ACTION_DELETE, kSeparator, kSelectAll, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS, WEBKIT_CONTEXT_MENU_ACTION_UNICODE}},
      {"a link",
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK, kCopyLink, kSeparator, kBack, kReload},
       {kCopyLink}},
      {"an image and a frame",
       {WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, kSeparator, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
       {}},
      {"media",
       {WEBKIT_CONTEXT_MENU_ACTION_MEDIA_PLAY, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW, kSeparator, kCopy},
       {kCopy}},
  };
  for (const auto& c : cases) {
    WebKitContextMenu* menu = engine_menu(c.offered);
    // The trim works on the menu in place and returns whether anything is left, so this call has
    // to come before the items are read back. The image-and-frame menu loses everything,
    // separators included, and gives false.
    EXPECT_EQ(trim_context_menu(menu), !c.left.empty()) << c.what;
    EXPECT_EQ(actions_of(menu), c.left) << c.what;
    g_object_unref(menu);
  }
}

}  // namespace
}  // namespace korvel
