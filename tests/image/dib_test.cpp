// The DIB class and its canvas state.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <imaging/image/dib.h>

namespace ie {

// Expected heights are minus size × 96 / 72, rounded: 50 gives 66.67, so -67; 8 gives 10.67, so
// -11; -10 gives 13.
TEST(Dib, FontSizeToHeightAtNinetySixDpi) {
  struct Case {
    int size;
    int height;
  };
  constexpr Case kCases[] = {{50, -67}, {25, -33}, {8, -11}, {12, -16}, {0, 0}, {-10, 13}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    TFont f;
    f.SetSize(c.size);
    EXPECT_EQ(f.Height(), c.height);
  }
  EXPECT_EQ(MulDiv(3, 1, 2), 2);  // halves away from zero
  EXPECT_EQ(MulDiv(-3, 1, 2), -2);
  // A zero divisor yields 0 instead of failing.
  EXPECT_EQ(MulDiv(5, 7, 0), 0);
}

TEST(Dib, RowsAreBottomUpAndPaddedToFourBytes) {
  struct Case {
    TPixelFormat format;
    int width;
    std::int64_t rowLen;
  };
  // Rows round up to a multiple of four bytes: 33 one-bit pixels need 5 bytes, padded to 8; three
  // 24-bit pixels need 9, padded to 12.
  constexpr Case kCases[] = {
      {pf1bit, 33, 8}, {pf8bit, 5, 8}, {pf24bit, 3, 12}, {pf24bit, 1, 4}, {pf32bit, 3, 12}, {pfDevice, 2, 8},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.format << " " << c.width);
    TBitmap b;
    b.SetPixelFormat(c.format);
    b.SetSize(c.width, 3);
    EXPECT_EQ(b.BytesPerScanline(), c.rowLen);
    // Rows are stored bottom-up: the last row starts the buffer, and row 0 lies two row lengths
    // further on.
    EXPECT_EQ(b.ScanLine(2), b.Bits());
    EXPECT_EQ(b.ScanLine(0), b.Bits() + 2 * c.rowLen);
    for (int y = 0; y < 3; ++y) {
      for (std::int64_t i = 0; i < c.rowLen; ++i) ASSERT_EQ(b.ScanLine(y)[i], 0);
    }
  }
}

TEST(Dib, ResizeKeepsTheTopLeftPicture) {
  TBitmap b;
  b.SetPixelFormat(pf24bit);
  b.SetSize(4, 3);
  for (int y = 0; y < 3; ++y) std::memset(b.ScanLine(y), 10 + y, 12);
  // Rows 0 to 2 keep their leading bytes and the added rows 3 and 4 are zero; byte 5 is the last
  // byte of a two-pixel 24-bit row.
  b.SetSize(2, 5);
  EXPECT_EQ(b.ScanLine(0)[0], 10);
  EXPECT_EQ(b.ScanLine(2)[5], 12);
  EXPECT_EQ(b.ScanLine(3)[0], 0);
  EXPECT_EQ(b.ScanLine(4)[5], 0);
  // A negative size throws and keeps the earlier size.
  EXPECT_THROW(b.SetSize(-1, 2), EIEException);
  EXPECT_EQ(b.Width(), 2);
}

TEST(Dib, FormatChangeResetsPixelsAndColourTable) {
  TBitmap b;
  b.SetSize(3, 2);
  std::memset(b.ScanLine(0), 7, 9);
  b.SetPixelFormat(pf24bit);  // pfDevice has the same layout: kept
  EXPECT_EQ(b.ScanLine(0)[8], 7);
  // A layout change clears the pixels, and 8-bit gets an all-zero 256-entry colour table.
  b.SetPixelFormat(pf8bit);
  EXPECT_EQ(b.ScanLine(0)[0], 0);
  ASSERT_EQ(b.ColorTable().size(), 256u);
  EXPECT_EQ(b.ColorTable()[255], TRGBQuad{});
  b.SetPixelFormat(pf1bit);
  ASSERT_EQ(b.ColorTable().size(), 2u);
  EXPECT_EQ(b.ColorTable()[1], (TRGBQuad{255, 255, 255, 0}));
  b.SetPixelFormat(pf32bit);
  EXPECT_TRUE(b.ColorTable().empty());
}

TEST(Dib, CanvasTransformAndSavedStates) {
  TBitmap b;
  b.SetSize(4, 4);
  TCanvas& c = b.Canvas();
  EXPECT_EQ(&c.Bitmap(), &b);
  // A world transform is refused until the canvas is in advanced mode.
  EXPECT_FALSE(c.SetWorldTransform(TXForm{1, 0, 0, -1, 0, 3}));  // compatible mode
  ASSERT_TRUE(c.SetGraphicsMode(gmAdvanced));
  ASSERT_TRUE(c.SetWorldTransform(TXForm{1, 0, 0, -1, 0, 3}));
  double x = 0, y = 0;
  // This matrix keeps x and maps y to 3 - y, so (2, 0) lands on (2, 3).
  c.TransformPoint(2, 0, x, y);
  EXPECT_EQ(x, 2);
  EXPECT_EQ(y, 3);
  EXPECT_FALSE(c.SetGraphicsMode(gmCompatible));  // GDI refuses with a transform set

  c.Font().SetName("Times New Roman");
  c.Font().SetColor(clRed);
  // Everything changed between SaveDC and RestoreDC, the transform included, is rolled back.
  const int level = c.SaveDC();
  c.Font().SetSize(50);
  c.Font().SetStyle(fsBold | fsItalic);
  c.Brush().SetStyle(bsClear);
  c.ResetWorldTransform();
  EXPECT_TRUE(c.RestoreDC(level));
  EXPECT_EQ(c.Font().Name(), "Times New Roman");
  EXPECT_EQ(c.Font().Height(), -11);
  EXPECT_EQ(c.Font().Style(), 0);
  EXPECT_EQ(c.Brush().Style(), bsSolid);
  EXPECT_EQ(c.WorldTransform(), (TXForm{1, 0, 0, -1, 0, 3}));
  // Restoring removes the saved state, so the same level fails the second time.
  EXPECT_FALSE(c.RestoreDC(level));  // dropped
  EXPECT_FALSE(c.RestoreDC(-1));
}

TEST(Dib, CanvasPixelsAndFills) {
  TBitmap b;
  b.SetPixelFormat(pf24bit);
  b.SetSize(3, 2);
  TCanvas& c = b.Canvas();
  c.Brush().SetColor(clRed);
  // Clipped to the bitmap, with the right and bottom edges excluded, the fill covers only (0,1)
  // and (1,1).
  c.FillRect(-5, 1, 2, 9);  // clipped
  EXPECT_EQ(c.Pixel(0, 1), clRed);
  EXPECT_EQ(c.Pixel(1, 1), clRed);
  EXPECT_EQ(c.Pixel(2, 1), clBlack);
  EXPECT_EQ(c.Pixel(0, 0), clBlack);
  EXPECT_EQ(b.ScanLine(1)[2], 255);  // red is the third byte
  EXPECT_EQ(c.Pixel(3, 0), clNone);

  TBitmap mono;
  mono.SetPixelFormat(pf1bit);
  mono.SetSize(9, 1);
  mono.Canvas().SetPixel(8, 0, clWhite);
  // Pixel 8 falls in byte 1, and the leftmost pixel takes the top bit, giving 0x80.
  EXPECT_EQ(mono.ScanLine(0)[1], 0x80);
  EXPECT_EQ(mono.Canvas().Pixel(8, 0), clWhite);
}

}  // namespace ie
