// What the stand-in viewer window draws: the boot page's column (logo, status
// line, spinner, Retry button, hint) in its colours and sizes, scaled for the
// display. Plain GDI, on the main thread.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace korvel::boot_view {

inline constexpr COLORREF kBackground = RGB(0x10, 0x16, 0x1b);
inline constexpr COLORREF kStatusText = RGB(0xa6, 0xb4, 0xbf);
inline constexpr COLORREF kHintText = RGB(0x64, 0x75, 0x7f);
inline constexpr COLORREF kButtonFace = RGB(0x2d, 0xd4, 0xbf);
inline constexpr COLORREF kButtonHover = RGB(0x45, 0xe0, 0xd0);
inline constexpr COLORREF kButtonText = RGB(0x04, 0x20, 0x1d);

// One of the page's own texts (shell/boot_texts.h), as the window draws it.
std::wstring text(std::string_view page_text);

// The failed state's hint, naming the log where it really is.
std::wstring hint();

// One full turn of the spinner.
inline constexpr int kSpinnerTurnMs = 800;

// The three fonts of the page at one scaling factor.
struct Fonts {
  HFONT status = nullptr;
  HFONT button = nullptr;
  HFONT hint = nullptr;
};

Fonts create_fonts(int dpi);
void delete_fonts(Fonts& fonts);

// Where each part of the column goes in a client area of `client`. The
// spinner takes its place while waiting, the button and the hint after a
// failure; the column is centred either way.
struct Layout {
  RECT logo;
  RECT status;
  RECT spinner;
  RECT retry;
  RECT hint;
};

Layout lay_out(const RECT& client, int dpi, bool failed, HDC dc, const Fonts& fonts);

void paint_logo(HDC dc, const RECT& where);
void paint_spinner(HDC dc, const RECT& where, int dpi, double degrees);
void paint_button(HDC dc, const RECT& where, int dpi, HFONT font, bool hover, bool focused);

}  // namespace korvel::boot_view
