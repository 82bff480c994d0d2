#include <imaging/canvas/canvas.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include <gtest/gtest.h>
#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <imaging/image/bitmap.h>
#include <imaging/image/global_settings.h>
#include "canvas/detail/text_engine.h"

namespace ie {

namespace {

// Ink found on a white ie24RGB bitmap: the bounding box of every pixel that
// is not pure white, right and bottom exclusive.
struct Ink {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  long Pixels = 0;
  bool Empty() const { return Pixels == 0; }
};

// The ink (pixels that are not white) inside r, and its bounds.
Ink InkInside(TIEBitmap& bitmap, const TRect& r) {
  Ink ink{bitmap.Width(), bitmap.Height(), 0, 0, 0};
  for (int y = std::max(r.Top, 0); y < std::min(r.Bottom, bitmap.Height()); ++y) {
    const std::uint8_t* row = bitmap.ScanLine(y);
    for (int x = std::max(r.Left, 0); x < std::min(r.Right, bitmap.Width()); ++x) {
      const std::uint8_t* px = row + 3 * x;
      if (px[0] == 255 && px[1] == 255 && px[2] == 255) continue;
      ++ink.Pixels;
      ink.Left = std::min(ink.Left, x);
      ink.Top = std::min(ink.Top, y);
      ink.Right = std::max(ink.Right, x + 1);
      ink.Bottom = std::max(ink.Bottom, y + 1);
    }
  }
  return ink;
}

Ink FindInk(TIEBitmap& bitmap) { return InkInside(bitmap, TRect{0, 0, bitmap.Width(), bitmap.Height()}); }

TIECanvas& PrepareCanvas(TIEBitmap& bitmap, int size, TColor color = clRed,
                         const std::string& name = "Times New Roman") {
  TIECanvas& canvas = *bitmap.IECanvas();
  canvas.Font().SetName(name);
  canvas.Font().SetSize(size);
  canvas.Font().SetColor(color);
  return canvas;
}

// Restores the global rasteriser switch when a test changed it.
class ScopedUseGDIPlus {
 public:
  explicit ScopedUseGDIPlus(bool value) : fSaved(GlobalSettings()->UseGDIPlus()) {
    GlobalSettings()->SetUseGDIPlus(value);
  }
  ~ScopedUseGDIPlus() { GlobalSettings()->SetUseGDIPlus(fSaved); }

 private:
  bool fSaved;
};

TEST(CanvasFontTest, SizeSetsHeightByRoundedMulDivAt96Dpi) {
  constexpr struct {
    int size;
    int height;
  } kCases[] = {
      {50, -67},
      {25, -33},
      {12, -16},
      {1, -1},
  };
  TIEBitmap bitmap(10, 10, clWhite, 255);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    bitmap.IECanvas()->Font().SetSize(c.size);
    EXPECT_EQ(bitmap.IECanvas()->Font().Height(), c.height);
  }
}

// The title's width computed without the canvas: glyph advances in font
// units straight from FreeType, kerning from HarfBuzz shaping over FreeType,
// scaled to the 67-pixel em and rounded up in integer arithmetic.
TEST(CanvasMeasureTest, TitleWidthIsTheSumOfTheShapedAdvances) {
  TIEBitmap bitmap(100, 100, clWhite, 255);
  TIECanvas& canvas = PrepareCanvas(bitmap, 50);
  const auto file = TIETextEngine::Get()->ResolveFont("Times New Roman", false, false);
  ASSERT_TRUE(file);
  EXPECT_NE(file->Path.find("LiberationSerif"), std::string::npos) << file->Path;

  FT_Library library = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  FT_Face face = nullptr;
  ASSERT_EQ(FT_New_Face(library, file->Path.c_str(), file->FaceIndex, &face), 0);
  const long upem = face->units_per_EM;
  ASSERT_EQ(FT_Set_Char_Size(face, 0, upem * 64, 72, 72), 0);  // 1 pixel = 1 font unit

  hb_font_t* font = hb_ft_font_create_referenced(face);
  hb_ft_font_set_load_flags(font, FT_LOAD_NO_HINTING);
  hb_buffer_t* buffer = hb_buffer_create();
  const std::string title = "Hello Imaging";
  hb_buffer_add_utf8(buffer, title.c_str(), -1, 0, -1);
  hb_buffer_guess_segment_properties(buffer);
  hb_shape(font, buffer, nullptr, 0);
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
  ASSERT_EQ(count, title.size());
  long long units = 0;
  for (unsigned i = 0; i < count; ++i) {
    FT_Fixed advance = 0;
    ASSERT_EQ(FT_Get_Advance(face, info[i].codepoint, FT_LOAD_NO_SCALE, &advance), 0);
    const long long shaped = pos[i].x_advance / 64;  // 26.6 at 1 unit per pixel
    EXPECT_LE(std::llabs(shaped - advance), upem / 8) << "kerning out of range at " << i;
    units += shaped;
  }
  hb_buffer_destroy(buffer);
  hb_font_destroy(font);
  FT_Done_FreeType(library);

  const long long expected = (units * 67 + upem - 1) / upem;
  EXPECT_EQ(canvas.TextWidth(std::string_view("Hello Imaging")), expected);
  // One line of Liberation Serif: ascent + descent + line gap = 2355/2048 em.
  EXPECT_EQ(canvas.TextHeight(u"Hello Imaging"), (67 * 2355 + 2047) / 2048);
}

TEST(CanvasMeasureTest, SpacesEmptyTextAndModes) {
  TIEBitmap bitmap(100, 100, clWhite, 255);
  TIECanvas& canvas = PrepareCanvas(bitmap, 25);
  EXPECT_EQ(canvas.TextExtent(u""), (TSize{0, 0}));
  EXPECT_EQ(canvas.TextWidth(u" "), canvas.TextWidth(u"-"));
  EXPECT_EQ(canvas.TextWidth(u"  "), 0);
  EXPECT_EQ(canvas.TextWidth(u"Word   "), canvas.TextWidth(u"Word"));
  EXPECT_GT(canvas.TextWidth(u"   Word"), canvas.TextWidth(u"Word"));
  EXPECT_EQ(canvas.TextHeight(u"a\nb"), 2 * canvas.TextHeight(u"a"));

  // Rotated extents: a quarter turn swaps the sides; 180 keeps them.
  const TSize flat = canvas.MeasureText(u"Hello Word!", 0);
  EXPECT_EQ(canvas.MeasureText(u"Hello Word!", 90), (TSize{flat.cy, flat.cx}));
  EXPECT_EQ(canvas.MeasureText(u"Hello Word!", 180), flat);

  // Device metrics (the rasteriser switched off) count trailing spaces.
  {
    const ScopedUseGDIPlus off(false);
    TIEBitmap gdi(100, 100, clWhite, 255);
    TIECanvas& gdiCanvas = PrepareCanvas(gdi, 25);
    EXPECT_FALSE(gdiCanvas.UsesGDIPlus());
    EXPECT_GT(gdiCanvas.TextWidth(u"Word   "), gdiCanvas.TextWidth(u"Word"));
    EXPECT_GT(gdiCanvas.TextWidth(u"Word"), 0);
    EXPECT_NE(gdiCanvas.TextWidth(u"Word   "), canvas.TextWidth(u"Word   "));
  }
}

TEST(CanvasMeasureTest, UnknownFontNameFallsBackToBestMatch) {
  TIEBitmap bitmap(400, 100, clWhite, 255);
  TIECanvas& canvas = PrepareCanvas(bitmap, 25, clBlack, "No Such Font Family 0xC0FFEE");
  EXPECT_GT(canvas.TextWidth(u"Hello"), 0);
  canvas.DrawText(u"Hello", 10, 10);
  EXPECT_FALSE(FindInk(bitmap).Empty());
}

TEST(CanvasDrawTest, ColourOrderAntiAliasingAndFontChanges) {
  TIEBitmap bitmap(600, 200, clWhite, 255);
  TIECanvas& canvas = PrepareCanvas(bitmap, 50);
  canvas.DrawText(u"Hello", 10, 10);
  long solid = 0;
  long edges = 0;
  for (int y = 0; y < bitmap.Height(); ++y) {
    const auto* row = reinterpret_cast<const TRGB*>(bitmap.ScanLine(y));
    for (int x = 0; x < bitmap.Width(); ++x) {
      // Red over white: the red byte (the third) never moves.
      ASSERT_EQ(row[x].r, 255) << x << "," << y;
      ASSERT_EQ(row[x].g, row[x].b) << x << "," << y;
      if (row[x].g == 0) ++solid;
      if (row[x].g > 0 && row[x].g < 255) ++edges;
    }
  }
  EXPECT_GT(solid, 100);
  EXPECT_GT(edges, 50);

  // The same text after Font.Size changes from 50 to 25 is about half as tall.
  TIEBitmap big(600, 200, clWhite, 255);
  PrepareCanvas(big, 50).DrawText(u"H", 0, 0);
  TIEBitmap small(600, 200, clWhite, 255);
  TIECanvas& smallCanvas = PrepareCanvas(small, 50);
  smallCanvas.Font().SetSize(25);
  smallCanvas.DrawText(u"H", 0, 0);
  const Ink bigInk = FindInk(big);
  const Ink smallInk = FindInk(small);
  // Cap height of Liberation Serif: 1341/2048 em.
  EXPECT_NEAR(bigInk.Bottom - bigInk.Top, 67.0 * 1341 / 2048, 1.5);
  EXPECT_NEAR(smallInk.Bottom - smallInk.Top, 33.0 * 1341 / 2048, 1.5);
}

TEST(CanvasDrawTest, SystemColoursAndClNone) {
  constexpr TColor kHighlight = clSystemColor | 13;
  EXPECT_EQ(ColorToGPColor(clRed), 0xFFFF0000u);
  EXPECT_EQ(ColorToGPColor(clNone, 255), 0x00FFFFFFu);
  EXPECT_EQ(ColorToGPColor(0x00332211, 128), 0x80112233u);
  EXPECT_EQ(ColorToGPColor(kHighlight) & 0xFFFFFF, 0x0078D7u);

  TIEBitmap bitmap(300, 100, clWhite, 255);
  TIECanvas& canvas = PrepareCanvas(bitmap, 50, kHighlight);
  canvas.DrawText(u"I", 10, 0);
  bool found = false;
  for (int y = 0; y < bitmap.Height() && !found; ++y) {
    const auto* row = reinterpret_cast<const TRGB*>(bitmap.ScanLine(y));
    for (int x = 0; x < bitmap.Width(); ++x) found = found || row[x] == TRGB{0xD7, 0x78, 0x00};
  }
  EXPECT_TRUE(found);

  TIEBitmap invisible(300, 100, clWhite, 255);
  PrepareCanvas(invisible, 50, clNone).DrawText(u"I", 10, 0);
  EXPECT_TRUE(FindInk(invisible).Empty());
}

TEST(CanvasDrawTest, TextPastTheEdgesIsClippedAndOddTextIsSafe) {
  constexpr struct {
    int x, y;
  } kPlaces[] = {{-40, -30}, {180, 70}, {-100000, 5}, {5, 2000000000}, {2000000000, -2000000000}, {90, -60}};
  for (const auto& p : kPlaces) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    TIEBitmap bitmap(200, 100, clWhite, 255);
    TIECanvas& canvas = PrepareCanvas(bitmap, 50);
    canvas.DrawText(u"Hello Word!", p.x, p.y);
    canvas.DrawText(u"Hello Word!", p.x, p.y, 30);
  }
  // Characters the font lacks: fallback fonts or the missing-glyph box;
  // unpaired surrogates and controls read as replacement characters.
  TIEBitmap bitmap(600, 100, clWhite, 255);
  TIECanvas& canvas = PrepareCanvas(bitmap, 25);
  const std::u16string odd = {u'A', 0x6F22, 0x5B57, 0xD800, u'\t', 0xDFFF, 0xDB80, 0xDC00, u'\r', u'z'};
  EXPECT_GT(canvas.TextWidth(odd), canvas.TextWidth(u"Az"));
  canvas.DrawText(odd, 5, 5);
  EXPECT_FALSE(FindInk(bitmap).Empty());
}

TEST(CanvasDrawTest, TopLeftOriginDrawsTheSamePicture) {
  TIEBitmap bottomUp(300, 120, clWhite, 255);
  PrepareCanvas(bottomUp, 25).DrawText(u"Origin", 20, 10);
  TIEBitmap topDown(300, 120, clWhite, 255);
  topDown.SetOrigin(ieboTOPLEFT);
  PrepareCanvas(topDown, 25).DrawText(u"Origin", 20, 10);
  for (int y = 0; y < 120; ++y)
    ASSERT_EQ(std::memcmp(bottomUp.ScanLine(y), topDown.ScanLine(y), 300 * 3), 0) << "row " << y;
  const Ink ink = FindInk(topDown);
  EXPECT_GE(ink.Top, 10);
  EXPECT_LT(ink.Top, 20);
}

TEST(CanvasDrawTest, RotatedTextStaysInItsMeasuredBox) {
  TIEBitmap bitmap(400, 400, clWhite, 255);
  TIECanvas& canvas = PrepareCanvas(bitmap, 25);
  const TSize box = canvas.MeasureText(u"Hello Word!", 90);
  ASSERT_GT(box.cy, box.cx);
  canvas.DrawText(u"Hello Word!", 100, 50, 90);
  const Ink ink = FindInk(bitmap);
  ASSERT_FALSE(ink.Empty());
  EXPECT_GE(ink.Left, 100);
  EXPECT_GE(ink.Top, 50);
  EXPECT_LE(ink.Right, 100 + box.cx);
  EXPECT_LE(ink.Bottom, 50 + box.cy);
  EXPECT_GT(ink.Bottom - ink.Top, 2 * (ink.Right - ink.Left));
}

TEST(CanvasDrawTest, TextOutAndTextRectInBothModes) {
  // GDI+ mode: TextOut is DrawText at angle 0, and the pen moves past the text.
  TIEBitmap drawn(300, 80, clWhite, 255);
  PrepareCanvas(drawn, 25).DrawText(u"Out", 12, 9);
  TIEBitmap out(300, 80, clWhite, 255);
  TIECanvas& canvas = PrepareCanvas(out, 25);
  canvas.TextOut(12, 9, u"Out");
  for (int y = 0; y < 80; ++y) ASSERT_EQ(std::memcmp(drawn.ScanLine(y), out.ScanLine(y), 300 * 3), 0) << y;
  EXPECT_EQ(canvas.PenPos(), (TPoint{12 + canvas.TextWidth(u"Out"), 9}));

  // GDI mode: TextRect fills the rectangle with the brush and clips the text to it.
  const ScopedUseGDIPlus off(false);
  TIEBitmap gdi(300, 80, clWhite, 255);
  TIECanvas& gdiCanvas = PrepareCanvas(gdi, 25, clBlack);
  gdiCanvas.Brush().SetColor(0x00FF0000);  // blue
  const TRect rect{20, 10, 60, 30};
  gdiCanvas.TextRect(rect, 30, 5, u"Clipped text");
  long blue = 0;
  for (int y = 0; y < 80; ++y) {
    const auto* row = reinterpret_cast<const TRGB*>(gdi.ScanLine(y));
    for (int x = 0; x < 300; ++x) {
      const bool inside = x >= rect.Left && x < rect.Right && y >= rect.Top && y < rect.Bottom;
      if (!inside) {
        ASSERT_EQ(row[x], (TRGB{255, 255, 255})) << x << "," << y;
      }
      blue += row[x] == TRGB{255, 0, 0};
    }
  }
  EXPECT_GT(blue, 0);
  EXPECT_LT(blue, (rect.Right - rect.Left) * (rect.Bottom - rect.Top));  // some text went in

  // A clear brush leaves the background alone.
  TIEBitmap clear(300, 80, clWhite, 255);
  TIECanvas& clearCanvas = PrepareCanvas(clear, 25, clBlack);
  clearCanvas.Brush().SetStyle(bsClear);
  clearCanvas.TextOut(5, 5, u"Clear");
  const Ink ink = FindInk(clear);
  EXPECT_FALSE(ink.Empty());
  EXPECT_LT(ink.Pixels, (ink.Right - ink.Left) * (ink.Bottom - ink.Top));
}

// Text in a layout box. The box of a rectangle (L, T, R, B) is
// (R - L + 1) x (B - T + 1); the text wraps at word breaks inside its width.
constexpr char16_t kLongLine[] = u"The quick brown fox jumps over the lazy dog again and again";

TEST(CanvasBoxTest, TextWrapsInsideTheBoxAndMeasuringAgreesWithDrawing) {
  for (const bool typographic : {true, false}) {
    TIEBitmap bitmap(600, 400, clWhite, 255);
    TIECanvas& canvas = PrepareCanvas(bitmap, 20);
    canvas.SetTypographicDrawText(typographic);
    const TSize line = canvas.MeasureText(kLongLine, 0);
    // A 61 x 101 box: far narrower than the 20 pt line.
    const TRect rect{40, 30, 100, 130};
    const TSize boxed = canvas.MeasureText(kLongLine, rect, 0);
    EXPECT_GT(line.cx, 300);
    EXPECT_LE(boxed.cx, 61) << typographic;
    EXPECT_LE(boxed.cy, 101);
    EXPECT_GT(boxed.cy, line.cy);  // more than one line
    canvas.DrawText(kLongLine, rect);
    const Ink ink = FindInk(bitmap);
    ASSERT_FALSE(ink.Empty());
    // Drawing covers what measuring gave, from the box's corner; the
    // typographic format does not clip, so a glyph may overhang its advance.
    const int slack = typographic ? 2 : 0;
    EXPECT_GE(ink.Left, rect.Left - slack);
    EXPECT_GE(ink.Top, rect.Top);
    EXPECT_LE(ink.Right, rect.Left + boxed.cx + slack) << typographic;
    EXPECT_LE(ink.Bottom, rect.Top + boxed.cy + slack);
    EXPECT_GT(ink.Bottom - ink.Top, 2 * line.cy);
  }
}

TEST(CanvasBoxTest, BreaksFallAfterWordsAndInsideWordsWiderThanTheBox) {
  TIEBitmap bitmap(400, 300, clWhite, 255);
  TIECanvas& canvas = PrepareCanvas(bitmap, 25);
  const TSize one = canvas.MeasureText(u"alpha", 0);
  const TSize both = canvas.MeasureText(u"alpha beta", 0);
  // Room for "alpha" but not for "alpha beta": two lines, as wide as the wider word.
  const int w = one.cx + (both.cx - one.cx) / 2;
  const TSize two = canvas.MeasureText(u"alpha beta", TRect{0, 0, w - 1, 499}, 0);
  EXPECT_EQ(two.cx, std::max(one.cx, canvas.MeasureText(u"beta", 0).cx));
  const TSize three = canvas.MeasureText(u"alpha\nbeta", 0);
  EXPECT_EQ(two.cy, three.cy);
  // The same text with room for both stays on one line.
  EXPECT_EQ(canvas.MeasureText(u"alpha beta", TRect{0, 0, both.cx + 10, 499}, 0), both);
  // A word wider than the box breaks between its letters; every line fits.
  const TSize narrow = canvas.MeasureText(u"WWWWWWWWWW", TRect{0, 0, 39, 999}, 0);
  EXPECT_LE(narrow.cx, 40);
  EXPECT_GE(narrow.cy, 3 * one.cy);
  // A hyphenated word breaks after its hyphen before it breaks between letters.
  const int widest = std::max(canvas.MeasureText(u"well-", 0).cx, canvas.MeasureText(u"known", 0).cx);
  ASSERT_GT(canvas.MeasureText(u"well-known", 0).cx, widest + 2);
  EXPECT_EQ(canvas.MeasureText(u"well-known", TRect{0, 0, widest + 1, 499}, 0), (TSize{widest, two.cy}));
  // A very long word fills line after line to the box's width.
  const std::u16string word(20000, u'x');
  const TSize block = canvas.MeasureText(word, TRect{0, 0, 99, 1 << 30}, 0);
  EXPECT_LE(block.cx, 100);
  EXPECT_GE(block.cx, 100 - canvas.MeasureText(u"x", 0).cx);
  EXPECT_GE(block.cy, one.cy * (20000 * canvas.MeasureText(u"xxxxxxxxxx", 0).cx / 10 / 100));
  // Even a box narrower than one letter shows every letter, one per line.
  EXPECT_EQ(canvas.MeasureText(u"WW", TRect{0, 0, 0, 999}, 0).cy, canvas.MeasureText(u"W\nW", 0).cy);
}

TEST(CanvasBoxTest, TypographicKeepsWholeLinesTheDefaultFormatClipsToTheBox) {
  TIEBitmap probe(10, 10, clWhite, 255);
  const TSize lineSize = PrepareCanvas(probe, 20).MeasureText(u"Xg", 0);
  const int lineHeight = PrepareCanvas(probe, 20).MeasureText(u"Xg\nXg", 0).cy - lineSize.cy;
  // Room for one and a half lines.
  const TRect rect{20, 20, 140, 20 + lineHeight * 3 / 2};
  const TRect inside{rect.Left, rect.Top, rect.Right + 1, rect.Bottom + 1};

  TIEBitmap whole(300, 300, clWhite, 255);
  TIECanvas& t = PrepareCanvas(whole, 20);
  EXPECT_EQ(t.MeasureText(kLongLine, rect, 0).cy, lineSize.cy);  // one whole line
  t.DrawText(kLongLine, rect);
  const Ink wholeInk = FindInk(whole);
  EXPECT_LE(wholeInk.Bottom, rect.Top + lineSize.cy);
  // Less than one line of room: nothing at all.
  EXPECT_EQ(t.MeasureText(kLongLine, TRect{0, 0, 200, lineHeight / 2}, 0), TSize{});

  TIEBitmap clipped(300, 300, clWhite, 255);
  TIECanvas& d = PrepareCanvas(clipped, 20);
  d.SetTypographicDrawText(false);
  EXPECT_EQ(d.MeasureText(kLongLine, rect, 0).cy, rect.Bottom - rect.Top + 1);
  d.DrawText(kLongLine, rect);
  const Ink all = FindInk(clipped);
  EXPECT_EQ(InkInside(clipped, inside).Pixels, all.Pixels) << "ink outside the box";
  EXPECT_GT(all.Bottom, wholeInk.Bottom);  // the second line shows in part
}

TEST(CanvasBoxTest, TextRectAndTurnedTextUseTheBox) {
  TIEBitmap viaRect(400, 300, clWhite, 255);
  PrepareCanvas(viaRect, 20).TextRect(TRect{0, 0, 150, 250}, 30, 40, kLongLine);
  TIEBitmap viaDraw(400, 300, clWhite, 255);
  PrepareCanvas(viaDraw, 20).DrawText(kLongLine, TRect{30, 40, 150, 250});
  for (int y = 0; y < 300; ++y)
    ASSERT_EQ(std::memcmp(viaRect.ScanLine(y), viaDraw.ScanLine(y), 400 * 3), 0) << y;
  EXPECT_LE(FindInk(viaRect).Right, 152);

  // Turned by 90 degrees in a tall box: the text wraps in the turned box and
  // stays inside the rectangle.
  TIEBitmap turned(400, 400, clWhite, 255);
  TIECanvas& canvas = PrepareCanvas(turned, 20);
  const TRect tall{100, 20, 180, 380};
  const TSize measured = canvas.MeasureText(kLongLine, tall, 90);
  EXPECT_LE(measured.cx, 361);
  canvas.DrawText(kLongLine, tall, 90);
  const Ink ink = FindInk(turned);
  ASSERT_FALSE(ink.Empty());
  EXPECT_EQ(InkInside(turned, TRect{tall.Left, tall.Top, tall.Right + 1, tall.Bottom + 1}).Pixels,
            ink.Pixels);
  EXPECT_GT(ink.Right - ink.Left, measured.cy / 2);  // several turned lines side by side
}

TEST(CanvasBoxTest, GDIBoxTextWrapsAlignsAndMeasuresWhatItDraws) {
  TIEBitmap bitmap(400, 300, clWhite, 255);
  TIECanvas& canvas = PrepareCanvas(bitmap, 20, clBlack);
  // GDITextOut2 draws no background and its size is GDITextExtent's.
  EXPECT_EQ(canvas.GDITextOut2(10, 10, u"Two\nlines"), canvas.GDITextExtent(u"Two\nlines"));
  const Ink out = FindInk(bitmap);
  EXPECT_LT(out.Pixels, (out.Right - out.Left) * (out.Bottom - out.Top));
  EXPECT_EQ(canvas.PenPos().X, 10 + canvas.GDITextWidth(u"Two\nlines"));

  const unsigned wrap = TIECanvas::ietfWordBreak;
  TRect calc{50, 100, 150, 100};
  const int height = canvas.GDITextRectEx(calc, kLongLine, wrap | TIECanvas::ietfCalcRect);
  EXPECT_EQ(calc.Bottom - calc.Top, height);
  EXPECT_LE(calc.Right, 150);
  EXPECT_GT(height, 3 * canvas.GDITextHeight(u"X"));
  EXPECT_EQ(FindInk(bitmap).Pixels, out.Pixels);  // measuring draws nothing

  TIEBitmap boxed(400, 300, clWhite, 255);
  TIECanvas& c2 = PrepareCanvas(boxed, 20, clBlack);
  TRect rect{50, 100, 150, 100 + height};
  EXPECT_EQ(c2.GDITextRectEx(rect, kLongLine, wrap), height);
  const Ink ink = FindInk(boxed);
  EXPECT_GE(ink.Left, calc.Left);
  EXPECT_LE(ink.Right, calc.Right);
  EXPECT_GE(ink.Top, calc.Top);
  EXPECT_LE(ink.Bottom, calc.Bottom);

  // Right-aligned single line, clipped to a short rectangle.
  TIEBitmap right(400, 100, clWhite, 255);
  TIECanvas& c3 = PrepareCanvas(right, 20, clBlack);
  TRect r{0, 0, 300, 10};
  c3.GDITextRectEx(r, u"end\nmark", TIECanvas::ietfRight | TIECanvas::ietfSingleLine);
  const Ink rightInk = FindInk(right);
  ASSERT_FALSE(rightInk.Empty());
  EXPECT_GT(rightInk.Left, 150);
  EXPECT_LE(rightInk.Right, 300);
  EXPECT_LE(rightInk.Bottom, 10);
}

TEST(CanvasStylingTest, ResetAssignAndTheSizeEvent) {
  TIECanvasTextStyling a;
  EXPECT_EQ(a.BorderWidth(), 0);
  EXPECT_EQ(a.BorderColor, 0);
  EXPECT_EQ(a.BorderLineJoin, ieljMiter);
  EXPECT_EQ(a.FillTransparency1, 255);
  EXPECT_EQ(a.FillTransparency2, 255);
  EXPECT_EQ(a.FillColor2, 255);
  EXPECT_EQ(a.FillGradient, gpgNone);

  TIECanvasTextStyling b;
  int events = 0;
  b.fOnSizeChange = [&](TIECanvasTextStyling&) { ++events; };
  a.SetBorderWidth(3);
  a.BorderColor = clRed;
  a.BorderLineJoin = ieljRound;
  a.FillGradient = gpgDiagCenter;
  a.FillTransparency2 = 7;
  b.Assign(a);
  EXPECT_EQ(events, 1);
  EXPECT_EQ(b.BorderWidth(), 3);
  EXPECT_EQ(b.BorderLineJoin, ieljRound);
  EXPECT_EQ(b.FillGradient, gpgDiagCenter);
  EXPECT_EQ(b.FillTransparency2, 7);
  b.Assign(a);
  EXPECT_EQ(events, 1);  // same width: no event
  b.Reset();
  EXPECT_EQ(events, 2);
  EXPECT_EQ(b.BorderColor, 0);
}

TEST(CanvasStylingTest, OutlineAndGradientFill) {
  TIEBitmap bitmap(700, 150, clWhite, 255);
  TIECanvas& canvas = PrepareCanvas(bitmap, 50, clRed);
  TIECanvasTextStyling& styling = canvas.TextStyling();
  styling.SetBorderWidth(4);
  styling.BorderColor = clBlack;
  styling.FillGradient = gpgHorizontal;
  styling.FillColor2 = 0x00FF0000;  // blue
  const TSize measured = canvas.MeasureText(u"MMMMMM", 0);
  canvas.DrawText(u"MMMMMM", 10, 10);
  const Ink ink = FindInk(bitmap);
  ASSERT_FALSE(ink.Empty());
  EXPECT_LE(ink.Right - ink.Left, measured.cx + 1);
  EXPECT_LE(ink.Bottom - ink.Top, measured.cy + 1);

  // Fill pixels: red dominates on the left of the text, blue on the right;
  // the black border is there too.
  long leftRed = 0, leftBlue = 0, rightRed = 0, rightBlue = 0, black = 0;
  const int middle = (ink.Left + ink.Right) / 2;
  for (int y = ink.Top; y < ink.Bottom; ++y) {
    const auto* row = reinterpret_cast<const TRGB*>(bitmap.ScanLine(y));
    for (int x = ink.Left; x < ink.Right; ++x) {
      const TRGB p = row[x];
      if (p.r < 30 && p.g < 30 && p.b < 30) ++black;
      if (p.g > 30) continue;
      const bool redder = p.r > p.b + 100;
      const bool bluer = p.b > p.r + 100;
      (x < middle ? leftRed : rightRed) += redder;
      (x < middle ? leftBlue : rightBlue) += bluer;
    }
  }
  EXPECT_GT(black, 100);
  EXPECT_GT(leftRed, leftBlue);
  EXPECT_GT(rightBlue, rightRed);
}

TEST(CanvasAttachTest, SecondCallReturnsTheSameCanvasUntilReallocation) {
  TIEBitmap bitmap(50, 40, clWhite, 255);
  EXPECT_NE(bitmap.Location(), ieTBitmap);
  TIECanvas* first = bitmap.IECanvas();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(bitmap.Location(), ieTBitmap);
  EXPECT_EQ(bitmap.IECanvas(), first);
  for (int y = 0; y < 40; ++y) ASSERT_EQ(bitmap.ScanLine(y)[3 * 49 + 2], 255);
  bool destroyed = false;
  first->fOnDestroy = [&](TIECanvas&) { destroyed = true; };

  ASSERT_TRUE(bitmap.Allocate(60, 30, clWhite, 255));
  EXPECT_TRUE(destroyed);
  TIECanvas* second = bitmap.IECanvas();
  ASSERT_NE(second, nullptr);
  second->Font().SetSize(12);
  second->DrawText(u"x", 1, 1);  // the new canvas draws on the new image
  EXPECT_FALSE(FindInk(bitmap).Empty());
}

TEST(CanvasAttachTest, CreateFailsWithoutACanvasAndCountsUsers) {
  const int before = GDIPlusRefCount();
  try {
    TIECanvas canvas(nullptr);
    FAIL() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "Error creating GDI+ object (#21001)");
  }
  EXPECT_EQ(GDIPlusRefCount(), before);
  {
    TIEBitmap bitmap(10, 10, clWhite, 255);
    ASSERT_NE(bitmap.IECanvas(), nullptr);
    EXPECT_EQ(GDIPlusRefCount(), before + 1);
    EXPECT_TRUE(GDIPlusLoaded());
  }
  EXPECT_EQ(GDIPlusRefCount(), before);
}

}  // namespace

}  // namespace ie
