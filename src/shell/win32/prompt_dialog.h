// The text question of a page's `prompt()`: a small modal dialog owned by
// the window, with the page's message, a text field holding the page's
// default answer, OK and Cancel. Main thread only.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace korvel::prompt_dialog {

// The control id of the text field, for those who drive the dialog.
inline constexpr int kAnswerField = 100;

// The text the person gave, or nothing for Cancel (or a dialog that could
// not be shown). Returns once the dialog is closed.
std::optional<std::wstring> ask(HWND owner, const std::wstring& title, const std::wstring& message,
                                const std::wstring& default_text);

}  // namespace korvel::prompt_dialog
