#include "shell/win32/context_menu.h"

#include <algorithm>
#include <string>

#include "shell/win32/com.h"

namespace korvel::context_menu {
namespace {

constexpr std::wstring_view kEditingItems[] = {L"cut", L"copy", L"paste", L"selectAll"};

bool is_editing_item(std::wstring_view name) {
  return std::ranges::find(kEditingItems, name) != std::end(kEditingItems);
}

}  // namespace

std::vector<std::size_t> kept_rows(const std::vector<Row>& rows) {
  // Separators only between two kept items, and one at most there.
  std::vector<std::size_t> kept;
  for (std::size_t at = 0; at < rows.size(); ++at) {
    if (rows[at].separator) {
      if (!kept.empty() && !rows[kept.back()].separator) kept.push_back(at);
    } else if (is_editing_item(rows[at].name)) {
      kept.push_back(at);
    }
  }
  if (!kept.empty() && rows[kept.back()].separator) kept.pop_back();
  return kept;
}

void trim(ICoreWebView2ContextMenuRequestedEventArgs* args) {
  com::Ptr<ICoreWebView2ContextMenuItemCollection> items;
  UINT32 count = 0;
  if (FAILED(args->get_MenuItems(items.put())) || !items || FAILED(items->get_Count(&count))) {
    return;
  }
  std::vector<std::wstring> names(count);
  std::vector<Row> rows(count);
  for (UINT32 at = 0; at < count; ++at) {
    com::Ptr<ICoreWebView2ContextMenuItem> item;
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind = COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
    com::TaskString name;
    if (FAILED(items->GetValueAtIndex(at, item.put())) || !item) continue;
    if (SUCCEEDED(item->get_Name(name.put()))) names[at] = name.get();
    rows[at] = {names[at], SUCCEEDED(item->get_Kind(&kind)) &&
                               kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR};
  }
  const std::vector<std::size_t> kept = kept_rows(rows);
  // From the end, so the positions still to visit stay where they were.
  bool trimmed = true;
  auto keep = kept.rbegin();
  for (UINT32 at = count; at-- > 0;) {
    if (keep != kept.rend() && *keep == at) {
      ++keep;
      continue;
    }
    trimmed = SUCCEEDED(items->RemoveValueAtIndex(at)) && trimmed;
  }
  // An empty menu would still show as an empty box, and an untrimmed one
  // could reload the viewer: no menu at all then.
  if (kept.empty() || !trimmed) args->put_Handled(TRUE);
}

}  // namespace korvel::context_menu
