// Which items of the runtime's default context menu the viewer window keeps,
// over menus written as item names with "|" for a separator.
#include "shell/win32/context_menu.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace korvel::context_menu {
namespace {

std::vector<std::wstring> words(const std::wstring& menu) {
  std::wistringstream in(menu);
  std::vector<std::wstring> out;
  for (std::wstring word; in >> word;) out.push_back(word);
  return out;
}

std::wstring trimmed(const std::wstring& menu) {
  const auto names = words(menu);
  std::vector<Row> rows;
  for (const auto& name : names) rows.push_back({name, name == L"|"});
  std::wstring out;
  for (std::size_t at : kept_rows(rows)) out += (out.empty() ? L"" : L" ") + names[at];
  return out;
}

TEST(ContextMenu, KeepsTheEditingItemsWithSeparatorsOnlyBetweenThem) {
  static const struct {
    const wchar_t* menu;
    const wchar_t* kept;
  } cases[] = {
      // A text selection.
      {L"back forward reload | saveAs print | cut copy paste selectAll | inspectElement",
       L"cut copy paste selectAll"},
      // Two groups removed after the kept items.
      {L"copy | x | y", L"copy"},
      // An editable field.
      {L"emoji | undo redo | cut copy paste pasteAndMatchStyle selectAll | spellCheck | "
       L"writingDirection | inspectElement",
       L"cut copy paste selectAll"},
      // Groups removed between kept ones leave one separator.
      {L"cut | reload | | print | copy", L"cut | copy"},
      {L"| | cut copy | | paste | |", L"cut copy | paste"},
      // A plain page: nothing stays.
      {L"back forward reload | saveAs print | inspectElement", L""},
      {L"| |", L""},
      {L"", L""},
      // Names are matched whole.
      {L"copyLinkToClipboard copyImage cut", L"cut"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimmed(c.menu), c.kept) << c.menu;
}

}  // namespace
}  // namespace korvel::context_menu
