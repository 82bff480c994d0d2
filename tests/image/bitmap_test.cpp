// TIEBitmap: creation, storage and its fallbacks, rows, fills, alpha.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <imaging/image/bitmap.h>
#include <imaging/image/file_buffer.h>
#include <imaging/image/global_settings.h>

namespace ie {

namespace {

// Every byte of the first Bytes of every row equals Value.
bool AllRowsAre(TIEBitmap& b, std::uint8_t Value, std::size_t Bytes) {
  for (int y = 0; y < b.Height(); ++y) {
    const std::uint8_t* p = b.ScanLine(y);
    for (std::size_t i = 0; i < Bytes; ++i) {
      if (p[i] != Value) return false;
    }
  }
  return true;
}

// Writes a pattern that differs per row and per byte into the pixels.
void Paint(TIEBitmap& b) {
  const auto bytes = static_cast<std::size_t>(RowLength(b.Width(), b.BitCount(), 8));
  for (int y = 0; y < b.Height(); ++y) {
    std::uint8_t* p = b.ScanLine(y);
    for (std::size_t i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(y * 7 + i * 13 + 1);
  }
}

// Checks the bytes Paint wrote and stops at the first wrong one, naming its row and index.
void ExpectPainted(TIEBitmap& b) {
  const auto bytes = static_cast<std::size_t>(RowLength(b.Width(), b.BitCount(), 8));
  for (int y = 0; y < b.Height(); ++y) {
    SCOPED_TRACE(y);
    const std::uint8_t* p = b.ScanLine(y);
    for (std::size_t i = 0; i < bytes; ++i) {
      ASSERT_EQ(p[i], static_cast<std::uint8_t>(y * 7 + i * 13 + 1)) << "byte " << i;
    }
  }
}

// Each flag swaps one allocator for one that always fails; the others keep what a default
// TIEBitmapAllocators holds.
TIEBitmapAllocators Refusing(bool Block, bool Fragment, bool File) {
  TIEBitmapAllocators a;
  if (Block) a.Block = [](TIEMemoryAllocator, std::uint64_t) -> void* { return nullptr; };
  if (Fragment) a.Fragment = [](std::uint64_t) -> void* { return nullptr; };
  if (File) a.File = [](TIEFileBuffer&, std::int64_t) { return false; };
  return a;
}

}  // namespace

TEST(Bitmap, TestPageIsWhiteOpaqueMemoryBlock) {
  TIEBitmap b(3000, 2000, clWhite, 255);
  EXPECT_EQ(b.PixelFormat(), ie24RGB);
  EXPECT_EQ(b.BitCount(), 24);
  EXPECT_EQ(b.ChannelCount(), 3);
  // 3000 pixels of 3 bytes are 9000, a multiple of 4, so the rows carry no padding.
  EXPECT_EQ(b.Rowlen(), 9000);
  EXPECT_TRUE(AllRowsAre(b, 255, 9000));
  EXPECT_TRUE(b.Full());
  EXPECT_FALSE(b.Modified());
  EXPECT_FALSE(b.HasAlphaChannel(false));
  // 9000 x 2000 = 18,000,000 bytes; a single memory block is expected only when the minimum file
  // size is at least that.
  if (b.MinFileSize() >= 18000000) {
    EXPECT_EQ(b.Location(), ieMemory);
    EXPECT_EQ(b.FragmentsCount(), 0);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.Memory()) % 64, 0u);
    // Bottom-up block: the top row lies last.
    EXPECT_EQ(b.ScanLine(0), b.Memory() + 1999 * 9000);
  }
}

TEST(Bitmap, FillColourAndAlphaOfTheSizedConstructor) {
  struct Case {
    TColor color;
    int alpha;
    std::uint8_t colourByte0;  // blue
    std::uint8_t colourByte2;  // red
    bool hasAlpha;
    std::uint8_t alphaValue;
  };
  // clNone gives white pixels with alpha 0 whatever the alpha argument; with a real colour, alpha
  // 255 needs no channel at all.
  constexpr Case kCases[] = {
      // color   alpha  blue  red  alpha?  value
      {clNone, 255, 255, 255, true, 0},  //
      {clNone, 10, 255, 255, true, 0},   //
      {clRed, 128, 0, 255, true, 128},   //
      {clRed, 255, 0, 255, false, 255},  //
      {clWhite, 0, 255, 255, true, 0},   //
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.color << std::dec << " alpha " << c.alpha);
    TIEBitmap b(5, 3, c.color, c.alpha);
    // Bytes 12 and 14 are blue and red of pixel 4, the row's last.
    EXPECT_EQ(b.ScanLine(2)[12], c.colourByte0);
    EXPECT_EQ(b.ScanLine(2)[14], c.colourByte2);
    ASSERT_EQ(b.HasAlphaChannel(false), c.hasAlpha);
    if (c.hasAlpha) {
      EXPECT_TRUE(AllRowsAre(*b.AlphaChannelOpt(), c.alphaValue, 5));
      EXPECT_TRUE(b.AlphaChannelOpt()->IsAlpha());
      // Full holds only for an all-255 channel.
      EXPECT_EQ(b.AlphaChannelOpt()->Full(), c.alphaValue == 255);
    }
    EXPECT_FALSE(b.Modified());
  }
}

TEST(Bitmap, EmptySizesGiveAnEmptyBitmapWithoutRaising) {
  for (const auto& [w, h] : {std::pair{0, 10}, std::pair{10, 0}, std::pair{-1, 5}}) {
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    TIEBitmap b(w, h, clWhite, 255);
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.Width(), 0);
    EXPECT_EQ(b.Height(), 0);
    TIEBitmap c;
    // Allocate reports failure for the same sizes instead of raising.
    EXPECT_FALSE(c.Allocate(w, h, ie8g));
  }
}

TEST(Bitmap, SecondAllocateOfTheSameShapeKeepsPixelsAndMarksModified) {
  TIEBitmap b(7, 4, ie8g);
  Paint(b);
  b.SetModified(false);
  EXPECT_TRUE(b.Allocate(7, 4, ie8g));
  ExpectPainted(b);
  EXPECT_TRUE(b.Modified());
  // Another shape reallocates.
  EXPECT_TRUE(b.Allocate(8, 4, ie8g));
  // Eight 1-byte pixels exactly fill two 32-bit words.
  EXPECT_EQ(b.Rowlen(), 8);
}

TEST(Bitmap, RowLengthRule) {
  struct Case {
    std::int64_t width;
    int bits;
    int alignment;
    std::int64_t expected;
  };
  constexpr Case kCases[] = {
      // width  bits align  bytes
      {3000, 24, 32, 9000},  //
      {3001, 24, 32, 9004},  //
      {10, 1, 32, 4},        //
      {10, 1, 8, 2},         //
      {10, 24, 16, 30},      //
      {1, 48, 64, 8},        //
      {0, 24, 32, 0},        //
      // 100,000 pixels of 48 bits: no 32-bit overflow of the product.
      {100000, 48, 32, 600000},
      {1000000000, 48, 32, 6000000000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.width << " px " << c.bits << " bits align " << c.alignment);
    // RowLength rounds width × bits up to a multiple of the alignment and returns bytes: 3001 × 24
    // = 72024 bits, rounded to 72032, 9004 bytes; 10 × 1 at 8 gives 16 bits, 2 bytes.
    EXPECT_EQ(RowLength(c.width, c.bits, c.alignment), c.expected);
  }
}

TEST(Bitmap, FillSetsEveryPixelAndThePaddingAsTheFormatSays) {
  struct Case {
    TIEPixelFormat format;
    int width;
    double value;
    std::vector<std::uint8_t> row;  // the whole row, padding included
    bool full;
  };
  // Value is cut to the format: ie8p keeps 0x34 of 0x1234 and ie16g keeps the low 16 bits of
  // 0x10203, stored little-endian as 3, 2. The 1- and 8-bit formats fill their padding with the
  // value, wider ones leave it zero. For ie48RGB, 0x00FF0080 gives red 0x80 widened to 0x8080
  // first in the row, green 0 and blue 0xFFFF.
  const Case kCases[] = {
      {ie1g, 10, 1, {255, 255, 255, 255}, true},
      {ie1g, 10, 0, {0, 0, 0, 0}, false},
      {ie8g, 3, 255, {255, 255, 255, 255}, true},
      {ie8g, 3, 254, {254, 254, 254, 254}, false},
      {ie8p, 2, 0x1234, {0x34, 0x34, 0x34, 0x34}, false},
      {ie16g, 1, 65535, {255, 255, 0, 0}, true},
      {ie16g, 3, 0x10203, {3, 2, 3, 2, 3, 2, 0, 0}, false},
      {ie24RGB, 1, clWhite, {255, 255, 255, 0}, true},
      {ie24RGB, 2, clRed, {0, 0, 255, 0, 0, 255, 0, 0}, false},
      {ie32RGB, 1, static_cast<double>(0x7F0000FF), {0, 0, 255, 0x7F}, false},
      {ie48RGB, 1, 0x00FF0080, {0x80, 0x80, 0, 0, 0xFF, 0xFF, 0, 0}, false},
      {ieCMYK, 1, clWhite, {255, 255, 255, 255}, true},
      {ieCMYK, 1, clBlack, {255, 255, 255, 0}, false},
      // White is L = 100; 100 * 2.55 truncates to 254 in binary floating point.
      {ieCIELab, 1, clWhite, {254, 0, 0, 0}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " width " << c.width << " value " << c.value);
    TIEBitmap b(c.width, 3, c.format);
    // Dirty the padding first: the fill must set it.
    for (int y = 0; y < 3; ++y) std::memset(b.ScanLine(y), 0xA5, static_cast<std::size_t>(b.Rowlen()));
    // Full becomes true only for a maximum fill: 1, 255, 65535, white or 1.0.
    b.Fill(c.value);
    ASSERT_EQ(static_cast<std::size_t>(b.Rowlen()), c.row.size());
    for (int y = 0; y < 3; ++y) {
      const std::uint8_t* p = b.ScanLine(y);
      EXPECT_EQ(std::vector<std::uint8_t>(p, p + b.Rowlen()), c.row) << "row " << y;
    }
    EXPECT_EQ(b.Full(), c.full);
  }
  TIEBitmap f(2, 2, ie32f);
  f.Fill(1.0);
  EXPECT_TRUE(f.Full());
  EXPECT_EQ(f.Pixels_ie32f(1, 1), 1.0f);
  f.Fill(0.25);
  EXPECT_FALSE(f.Full());
  EXPECT_EQ(f.Pixels_ie32f(0, 1), 0.25f);
}

TEST(Bitmap, FillOfA3001PixelRowLeavesThePaddingZero) {
  TIEBitmap b(3001, 2, ie24RGB);
  b.Fill(clWhite);
  EXPECT_EQ(b.Rowlen(), 9004);
  for (int y = 0; y < 2; ++y) {
    // 3001 pixels fill 9003 bytes, so byte 9002 is the last red byte and only 9003 is padding.
    EXPECT_EQ(b.ScanLine(y)[9002], 255);
    for (int i = 9003; i < 9004; ++i) EXPECT_EQ(b.ScanLine(y)[i], 0);
  }
}

TEST(Bitmap, AlphaChannelIsCreatedOnReadAndDroppedWhenOpaque) {
  TIEBitmap b(4, 4, clWhite, 255);
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);
  TIEBitmap* a = b.AlphaChannel();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->PixelFormat(), ie8g);
  EXPECT_TRUE(AllRowsAre(*a, 255, 4));
  EXPECT_TRUE(b.HasAlphaChannel(false));
  // An all-255 channel counts as no alpha when asked to check, and that check drops it, so
  // AlphaChannelOpt is null again.
  EXPECT_FALSE(b.HasAlphaChannel(true));
  EXPECT_EQ(b.AlphaChannelOpt(), nullptr);

  b.SetAlpha(1, 2, 10);
  EXPECT_TRUE(b.HasAlphaChannel(true));
  EXPECT_EQ(b.Alpha(1, 2), 10);
  // An alpha channel has no alpha channel of its own.
  EXPECT_EQ(b.AlphaChannel()->AlphaChannel(), nullptr);
}

TEST(Bitmap, RemoveAlphaChannelMergesOverTheBackground) {
  TIEBitmap b(2, 1, clRed, 255);
  b.SetAlpha(0, 0, 0);
  b.SetAlpha(1, 0, 128);
  b.RemoveAlphaChannel(true, clWhite);
  EXPECT_FALSE(b.HasAlphaChannel(false));
  // Alpha 0 shows only the white background.
  EXPECT_EQ(b.Pixels_ie24RGB(0, 0), (TRGB{255, 255, 255}));
  // 255 * 128 / 255 + 255 * 127 / 255 for red; 255 * 127 / 255 for blue and green.
  EXPECT_EQ(b.Pixels_ie24RGB(1, 0), (TRGB{127, 127, 255}));
}

TEST(Bitmap, FallbackChainUnderRefusedStorage) {
  struct Case {
    const char* name;
    bool refuseBlock, refuseFragment, refuseFile;
    bool allocated;
    TIELocation location;
    int fragments;
  };
  constexpr Case kCases[] = {
      // name              block  frag   file   ok     location  fragments
      {"block", false, false, false, true, ieMemory, 0},
      {"fragments", true, false, false, true, ieMemory, 4},
      {"file", true, true, false, true, ieFile, 0},
      {"nothing", true, true, true, false, ieFile, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TIEScopedBitmapAllocators scope(Refusing(c.refuseBlock, c.refuseFragment, c.refuseFile));
    TIEBitmap b;
    // Allocation falls back from one block to fragments, 4 for this shape, then to a file; with
    // all three refused it fails and leaves the bitmap empty.
    EXPECT_EQ(b.Allocate(31, 9, ie24RGB), c.allocated);
    EXPECT_EQ(b.Location(), c.location);
    EXPECT_EQ(b.FragmentsCount(), c.fragments);
    if (!c.allocated) {
      EXPECT_TRUE(b.IsEmpty());
      b.Fill(clWhite);  // touches no rows
      continue;
    }
    EXPECT_EQ(b.Width(), 31);
    Paint(b);
    ExpectPainted(b);
    // The copy must reproduce the painted pixels whatever storage the source ended in.
    TIEBitmap copy(b);
    ExpectPainted(copy);
  }
}

TEST(Bitmap, AFileThatCannotBeMadeFallsBackToMemory) {
  TIEScopedBitmapAllocators scope(Refusing(false, false, true));
  TIEBitmap b;
  b.SetMinFileSize(0);
  // The file is asked for and refused, so the picture ends in memory.
  ASSERT_TRUE(b.Allocate(10, 10, ie8g));
  EXPECT_EQ(b.Location(), ieMemory);
}

TEST(Bitmap, FragmentingTheTestPageTriesFourBlocksThenStops) {
  std::vector<std::uint64_t> requests;
  TIEBitmapAllocators a = Refusing(true, false, true);
  a.Fragment = [&](std::uint64_t size) -> void* {
    requests.push_back(size);
    return nullptr;
  };
  TIEScopedBitmapAllocators scope(a);
  TIEBitmap b;
  EXPECT_FALSE(b.Allocate(3000, 2000, ie24RGB));
  // A single request of 4,500,000 bytes, 500 rows or a quarter of the 18,000,000-byte page, is
  // made, and its failure ends the attempt.
  EXPECT_EQ(requests, (std::vector<std::uint64_t>{4500000}));
  EXPECT_TRUE(b.IsEmpty());
}

TEST(Bitmap, ABlockOf4GiBOrMoreIsNeverRequested) {
  std::vector<std::uint64_t> blocks;
  TIEBitmapAllocators a = Refusing(false, true, true);
  a.Block = [&](TIEMemoryAllocator, std::uint64_t size) -> void* {
    blocks.push_back(size);
    return nullptr;
  };
  TIEScopedBitmapAllocators scope(a);
  TIEBitmap b;
  // A 2^40 minimum keeps the size rule from choosing a file.
  b.SetMinFileSize(std::int64_t{1} << 40);
  // 65536 x 65536 x 1 byte = exactly 4 GiB of pixels.
  EXPECT_FALSE(b.Allocate(65536, 65536, ie8g));
  // The block allocator is not called at all for 2^32 bytes; with fragments and file refused the
  // allocation fails.
  EXPECT_TRUE(blocks.empty());
  EXPECT_TRUE(b.IsEmpty());
}

TEST(Bitmap, FileLocationKeepsOneWorkingRow) {
  TIEBitmap b;
  b.SetMinFileSize(0);
  ASSERT_TRUE(b.Allocate(5, 3, ie8g));
  ASSERT_EQ(b.Location(), ieFile);
  std::memcpy(b.ScanLine(0), "abcde", 5);
  std::memcpy(b.ScanLine(2), "vwxyz", 5);  // unmaps row 0: written to the file
  // Reading row 0 again brings back from the file what was written.
  EXPECT_EQ(std::memcmp(b.ScanLine(0), "abcde", 5), 0);
  EXPECT_EQ(std::memcmp(b.ScanLine(2), "vwxyz", 5), 0);

  // Rows from GetRow stay valid side by side until FreeRow.
  std::uint8_t* r0 = b.GetRow(0);
  std::uint8_t* r1 = b.GetRow(1);
  std::memcpy(r1, "12345", 5);
  EXPECT_EQ(std::memcmp(r0, "abcde", 5), 0);
  (void)b.ScanLine(2);
  // ScanLine replaces only its own working row; rows handed out by GetRow stay valid.
  EXPECT_EQ(std::memcmp(r0, "abcde", 5), 0);
  b.FreeRow(1);
  b.FreeRow(0);
  // After FreeRow the write to row 1 is in the file.
  EXPECT_EQ(std::memcmp(b.ScanLine(1), "12345", 5), 0);

  // Read-only access writes nothing back.
  b.SetAccess(iedRead);
  // Under read access the working row is discarded, not written back, when the next ScanLine
  // replaces it.
  std::memcpy(b.ScanLine(1), "#####", 5);
  (void)b.ScanLine(0);
  b.SetAccess(iedReadWrite);
  EXPECT_EQ(std::memcmp(b.ScanLine(1), "12345", 5), 0);
}

TEST(Bitmap, FileLocationFillAndCopyOut) {
  TIEBitmap b;
  b.SetMinFileSize(0);
  ASSERT_TRUE(b.Allocate(9, 4, clRed, 255));
  EXPECT_EQ(b.Location(), ieFile);
  TIEBitmap m;
  // Assign into a default bitmap gives memory and copies every red pixel out of the file.
  m.Assign(b);
  EXPECT_EQ(m.Location(), ieMemory);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 9; ++x) ASSERT_EQ(m.Pixels_ie24RGB(x, y), (TRGB{0, 0, 255}));
  }
}

TEST(Bitmap, PaletteAccess) {
  TIEBitmap b(2, 2, ie8p);
  EXPECT_EQ(b.GetPaletteLen(), 256);
  b.SetPalette(3, TRGB{1, 2, 3});
  // Index 256 lies past the 256 entries and -1 before them: the write is dropped and the read
  // gives black.
  b.SetPalette(256, TRGB{9, 9, 9});  // ignored
  EXPECT_EQ(b.GetPalette(3), (TRGB{1, 2, 3}));
  EXPECT_EQ(b.GetPalette(-1), (TRGB{0, 0, 0}));
  b.ScanLine(1)[1] = 3;
  // Pixels looks the index up: byte 3 gives palette entry 3.
  EXPECT_EQ(b.Pixels(1, 1), (TRGB{1, 2, 3}));
}

TEST(Bitmap, ChangeTrackingCallsTheHandler) {
  TIEBitmap b(2, 2, ie8g);
  int calls = 0;
  b.OnChanged = [&](TIEBitmap* sender) {
    EXPECT_EQ(sender, &b);
    ++calls;
  };
  b.Fill(3);
  b.SetModified(false);
  EXPECT_FALSE(b.Modified());
  // One call for Fill and SetModified(false) together, one more for SetModified(true).
  EXPECT_EQ(calls, 1);
  b.SetModified(true);
  EXPECT_TRUE(b.Modified());
  EXPECT_EQ(calls, 2);
}

TEST(Bitmap, GlobalSettingsSteerTheStorage) {
  TIEGlobalSettings& settings = *GlobalSettings();
  // The settings are process-wide, so they are saved here and restored at the end for the tests
  // that follow.
  const std::int64_t savedMin = settings.DefMinFileSize();
  const bool savedDisk = settings.AutoLocateOnDisk();
  const bool savedFragments = settings.AutoFragmentBitmap();
  {
    // DefMinFileSize 0: every non-empty image is held in a file.
    settings.SetDefMinFileSize(0);
    TIEBitmap b(2, 2, clWhite, 255);
    EXPECT_EQ(b.Location(), ieFile);
    EXPECT_EQ(b.MinFileSize(), 0);
  }
  {
    settings.SetDefMinFileSize(savedMin);
    settings.SetAutoLocateOnDisk(false);
    TIEScopedBitmapAllocators scope(Refusing(true, true, false));
    TIEBitmap b;
    // Without AutoLocateOnDisk, a refused block and fragments do not fall back to a file.
    EXPECT_FALSE(b.Allocate(4, 4, ie8g));
    EXPECT_TRUE(b.IsEmpty());
  }
  {
    settings.SetAutoLocateOnDisk(true);
    settings.SetAutoFragmentBitmap(false);
    TIEScopedBitmapAllocators scope(Refusing(true, false, false));
    TIEBitmap b;
    // Without AutoFragmentBitmap, the refused block leads straight to a file.
    EXPECT_TRUE(b.Allocate(4, 4, ie8g));
    EXPECT_EQ(b.Location(), ieFile);
    EXPECT_EQ(b.FragmentsCount(), 0);
  }
  settings.SetDefMinFileSize(savedMin);
  settings.SetAutoLocateOnDisk(savedDisk);
  settings.SetAutoFragmentBitmap(savedFragments);
}

TEST(Bitmap, LargeBlocksAreReusedAcrossThreadsAndComeBackZeroFilled) {
  // A worker frees red pages; their blocks go to the process-wide pool and
  // serve the next bitmaps of that size, on any thread. A new bitmap that
  // nobody fills must not show the old picture.
  std::thread worker([] {
    for (int i = 0; i < 4; ++i) {
      TIEBitmap page(1000, 1000, clRed, 255);
      ASSERT_EQ(page.Location(), ieMemory);
      EXPECT_EQ(page.Pixels_ie24RGB(999, 999), (TRGB{0, 0, 255}));
      TIEBitmap copy(page);
      copy.SetLocation(ieTBitmap);
      EXPECT_EQ(copy.Pixels_ie24RGB(0, 0), (TRGB{0, 0, 255}));
    }
  });
  worker.join();
  ASSERT_GT(BlockPoolBytes(), 0) << "the worker's blocks were not kept";
  for (int i = 0; i < 3; ++i) {
    // red lives only inside the if statement, so its block is freed on this thread just before
    // fresh is made.
    if (i > 0) TIEBitmap red(1000, 1000, clRed, 255);  // freed on this thread too
    TIEBitmap fresh(1000, 1000, ie24RGB);
    ASSERT_EQ(fresh.Location(), ieMemory);
    bool black = true;
    for (int y = 0; y < fresh.Height() && black; ++y) {
      const std::uint8_t* row = fresh.ScanLine(y);
      // Whole rows, 3000 bytes each, must be 0.
      black = std::all_of(row, row + fresh.Rowlen(), [](std::uint8_t v) { return v == 0; });
    }
    EXPECT_TRUE(black) << "a new bitmap shows an earlier picture";
  }
  TIEBitmap white(1000, 1000, clWhite, 255);
  EXPECT_EQ(white.Pixels_ie24RGB(500, 500), (TRGB{255, 255, 255}));
  // A reused block must still take a white fill in full.
  EXPECT_TRUE(white.Full());
}

}  // namespace ie
