/*
 * Measures and paints the boot page with GDI. lay_out turns the client area, the scaling factor
 * and the state into rectangles, and the paint functions then fill those rectangles on the same
 * kind of device context. Shapes go through paint_smooth, which draws them enlarged in memory and
 * shrinks them onto the page, while text is drawn directly at its final size. Fonts come from
 * create_fonts, belong to the caller and have to be made again for another scaling factor. Nothing
 * is kept between calls.
 */
#include "shell/win32/boot_view.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/wide_text_win32.h"
#include "shell/boot_command.h"
#include "shell/boot_texts.h"

namespace korvel::boot_view {
namespace {

// GDI draws without anti-aliasing: shapes are drawn this many times larger
// and averaged down (HALFTONE) onto the page.
constexpr int kSupersample = 4;

constexpr COLORREF kLogoTile = RGB(0x0b, 0x10, 0x14);
constexpr COLORREF kLogoChevron = RGB(0x2d, 0xd4, 0xbf);
constexpr COLORREF kLogoUpperBlock = RGB(0x4a, 0xde, 0x80);
constexpr COLORREF kLogoLowerBlock = RGB(0x9e, 0x90, 0xf6);
constexpr COLORREF kSpinnerTrack = RGB(0x2a, 0x39, 0x42);
constexpr COLORREF kSpinnerHead = RGB(0x2d, 0xd4, 0xbf);

// Sizes of the page in CSS pixels (1/96 inch).
constexpr int kLogoSize = 72;
constexpr int kLogoGap = 22;
constexpr int kStatusHeight = 22;
constexpr int kSpinnerGap = 18;
constexpr int kSpinnerSize = 26;
constexpr int kSpinnerBorder = 3;
constexpr int kButtonGap = 20;
constexpr int kButtonPadX = 18;
constexpr int kButtonPadY = 9;
constexpr int kButtonRadius = 8;
constexpr int kHintGap = 14;
// 372: a 420 pixel column less 24 on each side. lay_out keeps the same 24 pixel margins when the
// window is narrower.
constexpr int kColumnWidth = 420 - 2 * 24;
// The logo is drawn on a 64 x 64 grid.
constexpr double kLogoGrid = 64.0;

// MulDiv rounds to the nearest pixel: 22 CSS pixels at 120 dpi are 27.5 and become 28.
int scaled(int css_pixels, int dpi) { return MulDiv(css_pixels, dpi, 96); }

int width_of(const RECT& r) { return r.right - r.left; }
int height_of(const RECT& r) { return r.bottom - r.top; }

// The right edge is counted from the left one, so an odd width survives the halving: centre 100
// and width 27 give 87 to 114.
RECT centred(int centre_x, int top, int width, int height) {
  return {centre_x - width / 2, top, centre_x - width / 2 + width, top + height};
}

HFONT create_font(int dpi, double css_pixels, int weight) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  LOGFONTW font{};
  if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
    font = metrics.lfMessageFont;
  } else {
    lstrcpynW(font.lfFaceName, L"Segoe UI", LF_FACESIZE);
  }
  // A negative height asks GDI for the character height, without internal leading, which is what a
  // CSS font size means. 15 CSS pixels at 144 dpi give -23, from 22.5.
  font.lfHeight = -static_cast<LONG>(std::lround(css_pixels * dpi / 96.0));
  font.lfWidth = 0;
  font.lfWeight = weight;
  font.lfQuality = CLEARTYPE_QUALITY;
  return CreateFontIndirectW(&font);
}

// Runs `draw` on a canvas kSupersample times the size of `where`, filled with
// `background`, and averages it down onto `dc`.
template <typename Draw>
void paint_smooth(HDC dc, const RECT& where, COLORREF background, Draw draw) {
  const int width = width_of(where);
  const int height = height_of(where);
  // An empty area has no bitmap to create, and lay_out leaves such rectangles for the parts a
  // state doesn't show.
  if (width <= 0 || height <= 0) return;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width * kSupersample;
  info.bmiHeader.biHeight = -height * kSupersample;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC canvas = CreateCompatibleDC(dc);
  if (bitmap == nullptr || canvas == nullptr) {
    if (bitmap != nullptr) DeleteObject(bitmap);
    if (canvas != nullptr) DeleteDC(canvas);
    return;
  }
  HGDIOBJ old_bitmap = SelectObject(canvas, bitmap);
  RECT all{0, 0, width * kSupersample, height * kSupersample};
  HBRUSH fill = CreateSolidBrush(background);
  FillRect(canvas, &all, fill);
  DeleteObject(fill);
  // `draw` works in canvas coordinates, with 0,0 at the corner of `where`, and has to multiply its
  // page sizes by the factor it is given.
  draw(canvas, static_cast<double>(kSupersample));
  const int old_mode = SetStretchBltMode(dc, HALFTONE);
  POINT old_origin;
  // HALFTONE needs the brush origin set again after the mode, or its brush pattern is misaligned.
  // Both belong to the caller's context and are put back below.
  SetBrushOrgEx(dc, 0, 0, &old_origin);
  StretchBlt(dc, where.left, where.top, width, height, canvas, 0, 0, all.right, all.bottom,
             SRCCOPY);
  SetBrushOrgEx(dc, old_origin.x, old_origin.y, nullptr);
  SetStretchBltMode(dc, old_mode);
  // GDI cannot delete a bitmap that is still selected, so the old one goes back in first.
  SelectObject(canvas, old_bitmap);
  DeleteDC(canvas);
  DeleteObject(bitmap);
}

int round_to_int(double value) { return static_cast<int>(std::lround(value)); }

// Takes the corner radius; RoundRect wants the width and height of the corner's ellipse, hence the
// doubling.
void fill_round_rect(HDC dc, double left, double top, double right, double bottom, double radius,
                     COLORREF colour) {
  HBRUSH brush = CreateSolidBrush(colour);
  HPEN pen = CreatePen(PS_NULL, 0, 0);
  HGDIOBJ old_brush = SelectObject(dc, brush);
  HGDIOBJ old_pen = SelectObject(dc, pen);
  // Without a pen GDI leaves out the right and bottom edge: one more pixel.
  RoundRect(dc, round_to_int(left), round_to_int(top), round_to_int(right) + 1,
            round_to_int(bottom) + 1, round_to_int(2 * radius), round_to_int(2 * radius));
  SelectObject(dc, old_pen);
  SelectObject(dc, old_brush);
  DeleteObject(pen);
  DeleteObject(brush);
}

// End caps and widths above one pixel need a geometric pen here. The width is kept at one or more
// after rounding, and the caller deletes the pen.
HPEN geometric_pen(double width, COLORREF colour, DWORD ends) {
  LOGBRUSH brush{BS_SOLID, colour, 0};
  return ExtCreatePen(PS_GEOMETRIC | PS_SOLID | ends | PS_JOIN_ROUND,
                      static_cast<DWORD>(std::max(1, round_to_int(width))), &brush, 0, nullptr);
}

}  // namespace

std::wstring text(std::string_view page_text) { return platform::widen(page_text); }

std::wstring hint() { return platform::widen(boot_page_hint()); }

Fonts create_fonts(int dpi) {
  return {create_font(dpi, 15, FW_NORMAL), create_font(dpi, 14, FW_SEMIBOLD),
          create_font(dpi, 12.5, FW_NORMAL)};
}

// Clears each handle after deleting it, so a second call does nothing. The fonts must not be
// selected into a context at that time.
void delete_fonts(Fonts& fonts) {
  for (HFONT* font : {&fonts.status, &fonts.button, &fonts.hint}) {
    if (*font != nullptr) DeleteObject(*font);
    *font = nullptr;
  }
}

Layout lay_out(const RECT& client, int dpi, bool failed, HDC dc, const Fonts& fonts) {
  const int centre_x = (client.left + client.right) / 2;
  // A client 300 pixels wide at 96 dpi gives 252, a wide one stops at 372, and one narrower than
  // its margins gives 0 rather than a negative width.
  const int width =
      std::max(0, std::min(scaled(kColumnWidth, dpi), width_of(client) - 2 * scaled(24, dpi)));

  SIZE button{};
  HGDIOBJ old_font = SelectObject(dc, fonts.button);
  const std::wstring retry = text(boot_texts::kRetry);
  GetTextExtentPoint32W(dc, retry.c_str(), static_cast<int>(retry.size()), &button);
  button.cx += 2 * scaled(kButtonPadX, dpi);
  button.cy += 2 * scaled(kButtonPadY, dpi);
  // DT_CALCRECT draws nothing: it wraps the hint at this width and extends the rectangle
  // downwards. Only the resulting height is used.
  RECT hint{0, 0, width, 0};
  SelectObject(dc, fonts.hint);
  DrawTextW(dc, boot_view::hint().c_str(), -1, &hint,
            DT_CALCRECT | DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
  SelectObject(dc, old_font);

  // These sums have to match the placing below, or the column is off centre. Waiting at 96 dpi
  // takes 72 + 22 + 22 + 18 + 26 = 160, so in a client 600 high the logo starts at 220 and the
  // spinner ends at 380.
  int height = scaled(kLogoSize + kLogoGap + kStatusHeight, dpi);
  if (failed) {
    height += scaled(kButtonGap, dpi) + button.cy + scaled(kHintGap, dpi) + height_of(hint);
  } else {
    height += scaled(kSpinnerGap + kSpinnerSize, dpi);
  }
  // When the column is taller than the client it starts at the top edge, so the logo stays visible
  // and the lower end is cut off.
  int top = client.top + std::max(0, (height_of(client) - height) / 2);

  Layout layout{};
  layout.logo = centred(centre_x, top, scaled(kLogoSize, dpi), scaled(kLogoSize, dpi));
  top = layout.logo.bottom + scaled(kLogoGap, dpi);
  layout.status = centred(centre_x, top, width, scaled(kStatusHeight, dpi));
  top = layout.status.bottom;
  if (failed) {
    layout.retry = centred(centre_x, top + scaled(kButtonGap, dpi), button.cx, button.cy);
    layout.hint =
        centred(centre_x, layout.retry.bottom + scaled(kHintGap, dpi), width, height_of(hint));
  } else {
    layout.spinner = centred(centre_x, top + scaled(kSpinnerGap, dpi), scaled(kSpinnerSize, dpi),
                             scaled(kSpinnerSize, dpi));
  }
  return layout;
}

void paint_logo(HDC dc, const RECT& where) {
  paint_smooth(dc, where, kBackground, [&](HDC canvas, double supersample) {
    // Canvas pixels for one grid unit: a logo 72 pixels wide gives 72 * 4 / 64 = 4.5, so the
    // chevron's x of 18 lands on 81.
    const double unit = width_of(where) * supersample / kLogoGrid;
    fill_round_rect(canvas, 0, 0, 64 * unit, 64 * unit, 14 * unit, kLogoTile);
    HPEN pen = geometric_pen(7 * unit, kLogoChevron, PS_ENDCAP_ROUND);
    HGDIOBJ old_pen = SelectObject(canvas, pen);
    const POINT chevron[] = {{round_to_int(18 * unit), round_to_int(19 * unit)},
                             {round_to_int(29.5 * unit), round_to_int(32 * unit)},
                             {round_to_int(18 * unit), round_to_int(45 * unit)}};
    Polyline(canvas, chevron, 3);
    SelectObject(canvas, old_pen);
    DeleteObject(pen);
    fill_round_rect(canvas, 35 * unit, 20.5 * unit, 48 * unit, 30.5 * unit, 2 * unit,
                    kLogoUpperBlock);
    fill_round_rect(canvas, 35 * unit, 33.5 * unit, 48 * unit, 43.5 * unit, 2 * unit,
                    kLogoLowerBlock);
  });
}

void paint_spinner(HDC dc, const RECT& where, int dpi, double degrees) {
  paint_smooth(dc, where, kBackground, [&](HDC canvas, double supersample) {
    const double size = width_of(where) * supersample;
    const double border = kSpinnerBorder * dpi / 96.0 * supersample;
    const double centre = size / 2;
    // A pen straddles its path, so the radius gives up half the border to keep the stroke inside.
    // 26 pixels at 96 dpi make a size of 104, a border of 12 and a radius of 46: the path runs
    // from 6 to 98, the stroke from 0 to 104.
    const double radius = (size - border) / 2;
    const int box_left = round_to_int(centre - radius);
    const int box_right = round_to_int(centre + radius);

    HPEN track = geometric_pen(border, kSpinnerTrack, PS_ENDCAP_FLAT);
    HGDIOBJ old_pen = SelectObject(canvas, track);
    // Without the empty brush, Ellipse would also fill the middle of the ring.
    HGDIOBJ old_brush = SelectObject(canvas, GetStockObject(NULL_BRUSH));
    Ellipse(canvas, box_left, box_left, box_right, box_right);

    // The top quarter of the ring, turned clockwise by `degrees`.
    auto point_at = [&](double angle_degrees) {
      // Less 90 so that 0 degrees is at the top; as y grows downwards, larger angles go clockwise.
      const double a = (angle_degrees - 90.0) * std::numbers::pi / 180.0;
      return POINT{round_to_int(centre + radius * std::cos(a)),
                   round_to_int(centre + radius * std::sin(a))};
    };
    const POINT from = point_at(degrees - 45.0);
    const POINT to = point_at(degrees + 45.0);
    HPEN head = geometric_pen(border, kSpinnerHead, PS_ENDCAP_FLAT);
    SelectObject(canvas, head);
    // GDI's default direction is counterclockwise, which would draw the other three quarters
    // between the same two points.
    const int old_direction = SetArcDirection(canvas, AD_CLOCKWISE);
    Arc(canvas, box_left, box_left, box_right, box_right, from.x, from.y, to.x, to.y);
    SetArcDirection(canvas, old_direction);

    SelectObject(canvas, old_brush);
    // Takes the head pen out of the canvas; the track pen already left when the head was selected.
    // Both can then be deleted.
    SelectObject(canvas, old_pen);
    DeleteObject(head);
    DeleteObject(track);
  });
}

void paint_button(HDC dc, const RECT& where, int dpi, HFONT font, bool hover, bool focused) {
  paint_smooth(dc, where, kBackground, [&](HDC canvas, double supersample) {
    // The 1 taken off makes up for the pixel fill_round_rect adds, so the right and bottom corners
    // curve within the canvas.
    fill_round_rect(canvas, 0, 0, width_of(where) * supersample - 1,
                    height_of(where) * supersample - 1, kButtonRadius * dpi / 96.0 * supersample,
                    hover ? kButtonHover : kButtonFace);
  });
  HGDIOBJ old_font = SelectObject(dc, font);
  const int old_mode = SetBkMode(dc, TRANSPARENT);
  const COLORREF old_colour = SetTextColor(dc, kButtonText);
  RECT text = where;
  DrawTextW(dc, boot_view::text(boot_texts::kRetry).c_str(), -1, &text, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  SetTextColor(dc, old_colour);
  SetBkMode(dc, old_mode);
  SelectObject(dc, old_font);
  if (focused) {
    RECT ring = where;
    InflateRect(&ring, -scaled(3, dpi), -scaled(3, dpi));
    // DrawFocusRect inverts with XOR: a second call on the same pixels would erase the ring, so it
    // relies on the face having just been repainted.
    DrawFocusRect(dc, &ring);
  }
}

}  // namespace korvel::boot_view
