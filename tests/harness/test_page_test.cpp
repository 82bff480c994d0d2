/*
 * Tests the test page's layout arithmetic and its rendering: where each line and the centred title
 * go, that every ink pixel falls inside the measured box of the item that drew it, that seven
 * threads render pixel-identical pages, and that the PPM writer emits a P6 header with RGB pixels
 * and fails for a missing folder. RenderPage is the shared step, a white page-sized bitmap with
 * the page's text drawn on it, and SamePixels compares two such bitmaps.
 */
#include "harness/test_page.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <imaging/canvas/canvas.h>
#include <imaging/image/bitmap.h>
#include "canvas/detail/text_engine.h"
#include "support/temp_dir.h"

namespace ie::harness {

namespace {

std::unique_ptr<TIEBitmap> RenderPage() {
  auto page = std::make_unique<TIEBitmap>(TestPageWidth, TestPageHeight, clWhite, 255);
  DrawTestPageText(*page);
  return page;
}

// Compares Width * 3 bytes per row, the pixel bytes of a 24-bit bitmap, so any padding after a
// row's pixels is never compared.
bool SamePixels(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height()) return false;
  for (int y = 0; y < a.Height(); ++y)
    if (std::memcmp(a.ScanLine(y), b.ScanLine(y), static_cast<std::size_t>(a.Width()) * 3) != 0) return false;
  return true;
}

TEST(TestPageLayoutTest, LinePositionsAndTitleRounding) {
  constexpr struct {
    int k, x, y;
  } kLines[] = {
      {1, 200, 300},    {2, 200, 350},   {30, 200, 1750},  {31, 1200, 300},
      {60, 1200, 1750}, {61, 2200, 300}, {80, 2200, 1250},
  };
  for (const auto& c : kLines) {
    SCOPED_TRACE(c.k);
    const TTestPageLine line = TestPageLine(c.k);
    EXPECT_EQ(line.X, c.x);
    EXPECT_EQ(line.Y, c.y);
    EXPECT_EQ(line.FontSize, 25);
  }
  EXPECT_EQ(TestPageLine(7).Text, "The 7 Hello Word!");
  // The title's x is (3000 - width) / 2 rounded half to even: 2555 / 2 = 1277.5 gives 1278, 2553 /
  // 2 = 1276.5 gives 1276.
  EXPECT_EQ(TestPageTitleX(445), 1278);  // 1277.5 → even
  EXPECT_EQ(TestPageTitleX(447), 1276);  // 1276.5 → even
  EXPECT_EQ(TestPageTitleX(446), 1277);
}

// Every drawn pixel lies inside the layout box of the item that drew it, each
// box's ink reaches close to its measured width, and the page is red on white.
TEST(TestPageRenderTest, EveryItemStaysInItsLayoutBox) {
  auto page = RenderPage();
  ASSERT_EQ(page->PixelFormat(), ie24RGB);
  TIECanvas& canvas = *page->IECanvas();

  struct Box {
    int x, y, w, h;
  };
  std::vector<Box> boxes;
  canvas.Font().SetName("Times New Roman");
  canvas.Font().SetSize(50);
  const int titleWidth = canvas.TextWidth(u"Hello Imaging");
  boxes.push_back({TestPageTitleX(titleWidth), 100, titleWidth, canvas.TextHeight(u"Hello Imaging")});
  canvas.Font().SetSize(25);
  for (int k = 1; k <= TestPageLineCount; ++k) {
    const TTestPageLine line = TestPageLine(k);
    const TSize size = canvas.MeasureText(std::string_view(line.Text));
    boxes.push_back({line.X, line.Y, size.cx, size.cy});
  }
  EXPECT_EQ(std::abs(boxes[0].x + boxes[0].w / 2 - TestPageWidth / 2), 0);

  // One pixel of anti-aliasing may spill past a box's left or right side.
  std::vector<int> right(boxes.size(), -1);
  // Left starts at the page width and right at -1, so a box that got no ink fails both checks
  // after the scan.
  std::vector<int> left(boxes.size(), TestPageWidth);
  long stray = 0;
  for (int y = 0; y < page->Height(); ++y) {
    const auto* row = reinterpret_cast<const TRGB*>(page->ScanLine(y));
    for (int x = 0; x < page->Width(); ++x) {
      if (row[x] == TRGB{255, 255, 255}) continue;
      // Any non-white pixel must be full red with equal green and blue, that is red blended only
      // with white.
      ASSERT_EQ(row[x].r, 255);
      ASSERT_EQ(row[x].g, row[x].b);
      bool inside = false;
      // The search stops at the first box holding the pixel, so where boxes overlap only that
      // first box's extent grows.
      for (std::size_t i = 0; i < boxes.size() && !inside; ++i) {
        const Box& b = boxes[i];
        if (x >= b.x - 1 && x <= b.x + b.w && y >= b.y && y < b.y + b.h) {
          inside = true;
          right[i] = std::max(right[i], x);
          left[i] = std::min(left[i], x);
        }
      }
      stray += !inside;
    }
  }
  EXPECT_EQ(stray, 0);
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    SCOPED_TRACE(i);
    // Ink must begin within 3 pixels of the box's left side.
    EXPECT_LE(left[i], boxes[i].x + 3);
    // The last glyph's right side bearing stays empty: "!" leaves 0.15 em.
    EXPECT_GE(right[i], boxes[i].x + boxes[i].w - (i == 0 ? 8 : 6));
  }
}

TEST(TestPageRenderTest, SevenThreadsRenderIdenticalPages) {
  // The text engine is set up once before any thread renders.
  InitTextEngine();
  auto reference = RenderPage();
  std::vector<std::unique_ptr<TIEBitmap>> pages(7);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // Each thread writes only its own slot pages[i], and all are joined before any slot is read.
    threads.emplace_back([&pages, i] {
      // Half of the threads start with a cold glyph cache, half warm it twice.
      if (i % 2 == 0) pages[i] = RenderPage();
      if (i % 2 == 1) {
        pages[i] = RenderPage();
        pages[i] = RenderPage();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(pages[i]);
    EXPECT_TRUE(SamePixels(*reference, *pages[i]));
  }
}

TEST(TestPageRenderTest, WritesABinaryPPM) {
  const testsupport::TTempDir temp("canvas_ppm");
  const std::filesystem::path& dir = temp.Path();
  const std::string file = (dir / "page.ppm").string();
  ASSERT_EQ(RenderTestPageToPPM(file), 0);
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  int width = 0, height = 0, maxval = 0;
  in >> magic >> width >> height >> maxval;
  // Consumes the single whitespace byte after maxval; without it every pixel byte read would be
  // shifted by one.
  in.get();
  EXPECT_EQ(magic, "P6");
  EXPECT_EQ(width, 3000);
  EXPECT_EQ(height, 2000);
  EXPECT_EQ(maxval, 255);
  // 3000 * 2000 * 3 = 18,000,000 bytes of pixel data.
  std::vector<char> pixels(static_cast<std::size_t>(width) * height * 3);
  in.read(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  EXPECT_EQ(in.gcount(), static_cast<std::streamsize>(pixels.size()));
  // RGB order in the file: a red ink pixel is (255, 0, 0).
  bool red = false;
  for (std::size_t i = 0; i + 2 < pixels.size() && !red; i += 3)
    red = static_cast<unsigned char>(pixels[i]) == 255 && pixels[i + 1] == 0 && pixels[i + 2] == 0;
  EXPECT_TRUE(red);
  // A path inside a folder that does not exist must make the writer return nonzero.
  EXPECT_NE(RenderTestPageToPPM((dir / "missing" / "page.ppm").string()), 0);
}

}  // namespace

}  // namespace ie::harness
