/*
 * Lays out the load test's page at fixed positions, draws its text through the bitmap's canvas and
 * writes the page as a binary PPM to be checked by eye. RenderTestPageToPPM chains the steps:
 * InitTextEngine, a white 3000 × 2000 page, the text, then the file. Any std::exception becomes an
 * "Error:" line on standard error and a return of 1.
 */
#include "harness/test_page.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include <imaging/canvas/canvas.h>
#include <imaging/image/bitmap.h>

namespace ie::harness {

namespace {

constexpr const char* kFontName = "Times New Roman";
constexpr const char* kTitle = "Hello Imaging";
constexpr int kTitleSize = 50;
constexpr int kTitleY = 100;
constexpr int kLineSize = 25;
constexpr int kRowsPerColumn = 30;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The page's canvas, asked for anew for each use. A page whose pixels could
// not move into a DIB has none: that is the canvas failing to attach.
TIECanvas& CanvasOf(TIEBitmap& Page) {
  TIECanvas* canvas = Page.IECanvas();
  if (canvas == nullptr) throw EIEException("Error creating GDI+ object (#21001)");
  return *canvas;
}

}  // namespace

TTestPageLine TestPageLine(int k) {
  const int column = (k - 1) / kRowsPerColumn;
  const int row = (k - 1) % kRowsPerColumn;
  return {"The " + std::to_string(k) + " Hello Word!", kLineSize, 1000 * column + 200, 50 * row + 300};
}

int TestPageTitleX(int TitleWidth) {
  // Halfway cases (odd widths) go to the even neighbour: std::nearbyint in
  // the default rounding mode.
  return static_cast<int>(std::nearbyint((TestPageWidth - TitleWidth) / 2.0));
}

void DrawTestPageText(TIEBitmap& Page) {
  TFont& title = CanvasOf(Page).Font();
  title.SetColor(clRed);
  title.SetName(kFontName);
  title.SetSize(kTitleSize);
  // The title is measured only after its font is set to size 50, so the centring uses the same
  // size that it is drawn at.
  const int w = CanvasOf(Page).TextWidth(std::string_view(kTitle));
  CanvasOf(Page).DrawText(std::string_view(kTitle), TestPageTitleX(w), kTitleY, 0);

  TFont& lines = CanvasOf(Page).Font();
  lines.SetColor(clRed);
  lines.SetName(kFontName);
  lines.SetSize(kLineSize);
  for (int k = 1; k <= TestPageLineCount; ++k) {
    const TTestPageLine line = TestPageLine(k);
    CanvasOf(Page).DrawText(std::string_view(line.Text), line.X, line.Y, 0);
  }
}

void WritePagePPM(TIEBitmap& Page, const std::string& FileName) {
  if (Page.PixelFormat() != ie24RGB) throw EIEException("PPM output needs an ie24RGB page");
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(FileName.c_str(), "wb"));
  if (!file) throw EIEException("Cannot create file \"" + FileName + "\". " + std::strerror(errno));
  const int width = Page.Width();
  const int height = Page.Height();
  const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  // ok carries any short write forward. The row loop then stops, but the file is still closed
  // before the throw.
  bool ok = std::fwrite(header.data(), 1, header.size(), file.get()) == header.size();
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * 3);
  for (int y = 0; ok && y < height; ++y) {
    // Each scan line holds its pixels as blue, green, red, and the loop swaps them into the red,
    // green, blue order that P6 expects.
    const std::uint8_t* bgr = Page.ScanLine(y);
    for (int x = 0; x < width; ++x) {
      rgb[3 * x] = bgr[3 * x + 2];
      rgb[3 * x + 1] = bgr[3 * x + 1];
      rgb[3 * x + 2] = bgr[3 * x];
    }
    ok = std::fwrite(rgb.data(), 1, rgb.size(), file.get()) == rgb.size();
  }
  // release passes the FILE to fclose directly so FileCloser does not close it a second time. A
  // failing fclose, such as on unflushed data, counts as a failed write.
  if (std::fclose(file.release()) != 0) ok = false;
  if (!ok) throw EIEException("Cannot write file \"" + FileName + "\". " + std::strerror(errno));
}

int RenderTestPageToPPM(const std::string& FileName) {
  try {
    InitTextEngine();
    TIEBitmap page(TestPageWidth, TestPageHeight, clWhite, 255);
    // An empty page means the allocation failed, and that is reported before any drawing is tried.
    if (page.IsEmpty()) throw EIEException("The page could not be allocated");
    DrawTestPageText(page);
    WritePagePPM(page, FileName);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "Error:" << e.what() << "\n";
    return 1;
  }
}

}  // namespace ie::harness
