/*
 * Folds case by widening to UTF-16, lower-casing under the invariant locale, so the user's
 * language settings don't change the result, and narrowing back.
 */
#include <windows.h>

#include "platform/path_rules.h"
#include "platform/wide_text_win32.h"

namespace korvel::platform {

std::string fold_path_text(std::string_view utf8) {
  const std::wstring wide = widen(utf8);
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  // This call only measures; the next one fills the buffer. If either fails, the text comes back
  // unfolded.
  int needed = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), size, nullptr, 0,
                             nullptr, nullptr, 0);
  if (needed <= 0) return std::string(utf8);
  std::wstring lower(static_cast<std::size_t>(needed), L'\0');
  needed = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(), size, lower.data(),
                         needed, nullptr, nullptr, 0);
  if (needed <= 0) return std::string(utf8);
  lower.resize(static_cast<std::size_t>(needed));
  return narrow(lower);
}

}  // namespace korvel::platform
