// The load test's page text, drawn through a bitmap's text canvas, and a
// way to look at a rendered page.
#pragma once

#include <string>

namespace ie {
class TIEBitmap;
}  // namespace ie

namespace ie::harness {

inline constexpr int TestPageWidth = 3000;
inline constexpr int TestPageHeight = 2000;
inline constexpr int TestPageLineCount = 80;

/// Where item Index of the page stands: 0 is the title (its x depends on the
/// measured width), 1..80 the lines.
struct TTestPageLine {
  std::string Text;
  int FontSize = 0;
  int X = 0;
  int Y = 0;
};

/// Line k (1..80) of the page: "The k Hello Word!" at size 25, in three
/// columns of 30, 30 and 20 lines.
TTestPageLine TestPageLine(int k);

/// x of the title: round((3000 - TitleWidth) / 2.0), halves to even.
int TestPageTitleX(int TitleWidth);

/// Draws the title and the 80 lines in "Times New Roman", red, on Page
/// through its IECanvas (asked for anew for each use; the first request
/// moves the page into its DIB). Throws what the canvas throws.
void DrawTestPageText(TIEBitmap& Page);

/// Writes Page as a binary PPM (P6): ie24RGB only. Throws EIEException when
/// the page is not ie24RGB or the file cannot be written.
void WritePagePPM(TIEBitmap& Page, const std::string& FileName);

/// Renders the whole test page (3000 × 2000 white ie24RGB with its text) in
/// memory and writes it as a PPM. Returns 0, or prints the error to standard
/// error and returns 1. For `loadtest --render-page FILE.ppm`.
int RenderTestPageToPPM(const std::string& FileName);

}  // namespace ie::harness
