/*
 * Asks for one line of text through a modal dialog whose template is built in memory. ask fills a
 * Template and hands dialog_proc the address of an Exchange on its own stack; dialog_proc puts the
 * default into the field and, on OK, copies the field's text back. The modal call returns only
 * once the dialog has ended, so the Exchange and the strings it borrows outlive their use.
 */
#include "shell/win32/prompt_dialog.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace korvel::prompt_dialog {
namespace {

// The system's class ordinals for dialog controls.
constexpr WORD kButtonClass = 0x0080;
constexpr WORD kEditClass = 0x0081;
constexpr WORD kStaticClass = 0x0082;
constexpr WORD kFontPoints = 9;
constexpr const wchar_t* kFont = L"Segoe UI";

struct Exchange {
  const std::wstring* message;
  const std::wstring* default_text;
  std::wstring answer;
};

// A dialog template in memory: the header, then each control, every part
// on a DWORD boundary as the system reads it.
class Template {
 public:
  // `controls` has to equal the number of control() calls that follow, since the system reads that
  // many items. DS_SETFONT makes it expect the point size and face name after the title.
  void header(const std::wstring& title, short width, short height, WORD controls) {
    DLGTEMPLATE head{};
    head.style = DS_MODALFRAME | DS_CENTER | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU;
    head.cdit = controls;
    head.cx = width;
    head.cy = height;
    append(&head, sizeof head);
    word(0);  // no menu
    word(0);  // the standard dialog class
    text(title);
    word(kFontPoints);
    text(kFont);
  }

  void control(WORD class_ordinal, DWORD style, short x, short y, short width, short height,
               WORD id, const std::wstring& caption) {
    // A three-letter title leaves the header at 50 bytes (18 + 4 + 8 + 2 + 18), so two zero bytes
    // move the first control to 52.
    align();
    DLGITEMTEMPLATE item{};
    item.style = style | WS_CHILD | WS_VISIBLE;
    item.x = x;
    item.y = y;
    item.cx = width;
    item.cy = height;
    item.id = id;
    append(&item, sizeof item);
    // Announces a class ordinal; without it the system would read a class name string here.
    word(0xFFFF);
    word(class_ordinal);
    text(caption);
    word(0);  // no creation data
  }

  // Valid until the next append, which can move the storage.
  const DLGTEMPLATE* get() { return reinterpret_cast<const DLGTEMPLATE*>(bytes_.data()); }

 private:
  void append(const void* data, std::size_t size) {
    const auto* from = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), from, from + size);
  }
  void word(WORD value) { append(&value, sizeof value); }
  void text(const std::wstring& value) {
    append(value.c_str(), (value.size() + 1) * sizeof(wchar_t));
  }
  void align() {
    while (bytes_.size() % sizeof(DWORD) != 0) bytes_.push_back(0);
  }

  // DWORD-aligned storage: the template's first byte must be.
  std::vector<std::uint8_t> bytes_;
};

INT_PTR CALLBACK dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      SetWindowLongPtrW(dialog, DWLP_USER, lparam);
      const auto* exchange = reinterpret_cast<const Exchange*>(lparam);
      SetDlgItemTextW(dialog, kAnswerField, exchange->default_text->c_str());
      HWND field = GetDlgItem(dialog, kAnswerField);
      SendMessageW(field, EM_SETSEL, 0, -1);
      SetFocus(field);
      // The focus is set here.
      return FALSE;
    }
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK) {
        auto* exchange = reinterpret_cast<Exchange*>(GetWindowLongPtrW(dialog, DWLP_USER));
        HWND field = GetDlgItem(dialog, kAnswerField);
        // One more character for the terminator: "abc" takes 4, GetWindowTextW returns 3, and the
        // resize cuts to that. The length asked for first may be larger than the real one, so the
        // copied count decides.
        std::wstring answer(static_cast<std::size_t>(GetWindowTextLengthW(field)) + 1, L'\0');
        answer.resize(static_cast<std::size_t>(
            GetWindowTextW(field, answer.data(), static_cast<int>(answer.size()))));
        exchange->answer = answer;
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      // Esc and the title bar's close box arrive as IDCANCEL too.
      if (LOWORD(wparam) == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      break;
  }
  return FALSE;
}

}  // namespace

std::optional<std::wstring> ask(HWND owner, const std::wstring& title, const std::wstring& message,
                                const std::wstring& default_text) {
  Template form;
  form.header(title, 260, 92, 4);
  form.control(kStaticClass, SS_LEFT | SS_NOPREFIX, 7, 7, 246, 36, static_cast<WORD>(-1), message);
  form.control(kEditClass, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, 7, 48, 246, 14, kAnswerField,
               L"");
  form.control(kButtonClass, BS_DEFPUSHBUTTON | WS_TABSTOP, 149, 70, 50, 14, IDOK, L"OK");
  form.control(kButtonClass, BS_PUSHBUTTON | WS_TABSTOP, 203, 70, 50, 14, IDCANCEL, L"Cancel");
  Exchange exchange{&message, &default_text, {}};
  const INT_PTR answer = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), form.get(), owner,
                                                 dialog_proc, reinterpret_cast<LPARAM>(&exchange));
  // Covers Cancel and the 0 or -1 of a dialog that failed to open. OK on an empty field still
  // returns a string, an empty one.
  if (answer != IDOK) return std::nullopt;
  return exchange.answer;
}

}  // namespace korvel::prompt_dialog
