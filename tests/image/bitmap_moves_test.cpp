// TIEBitmap moves and copies: locations, AssignEx, SwitchTo, saved states,
// format conversions and the DIB bridge.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <imaging/image/bitmap.h>
#include <imaging/image/dib.h>
#include <imaging/image/params.h>

namespace ie {

namespace {

// The byte y * 7 + i * 13 + 1, wrapping at 256, differs between neighbouring rows and bytes, so
// shifted or mixed rows show up.
void Paint(TIEBitmap& b) {
  const auto bytes = static_cast<std::size_t>(RowLength(b.Width(), b.BitCount(), 8));
  for (int y = 0; y < b.Height(); ++y) {
    std::uint8_t* p = b.ScanLine(y);
    for (std::size_t i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(y * 7 + i * 13 + 1);
  }
}

// The pixel bytes of every row (padding excluded).
std::vector<std::vector<std::uint8_t>> Rows(TIEBitmap& b) {
  const auto bytes = static_cast<std::size_t>(RowLength(b.Width(), b.BitCount(), 8));
  std::vector<std::vector<std::uint8_t>> rows;
  for (int y = 0; y < b.Height(); ++y) {
    // One ScanLine call per row: in the file location a second call
    // replaces the first row buffer.
    const std::uint8_t* p = b.ScanLine(y);
    rows.emplace_back(p, p + bytes);
  }
  return rows;
}

// Makes a bitmap of the given shape in the given location.
void Make(TIEBitmap& b, TIELocation location, int w, int h, TIEPixelFormat f, int alignment = 32) {
  b.SetBitAlignment(alignment);
  // A minimum file size of 0 makes the size rule choose a file for any picture.
  if (location == ieFile) b.SetMinFileSize(0);
  if (location != ieTBitmap) b.SetLocation(location);
  ASSERT_TRUE(b.Allocate(w, h, f));
  // A DIB is reached by moving an allocated bitmap, so that location is set after Allocate, while
  // memory and file are set before.
  if (location == ieTBitmap) b.SetLocation(ieTBitmap);
  ASSERT_EQ(b.Location(), location);
}

}  // namespace

TEST(BitmapMoves, AssignExAcrossLocationsAndAlignments) {
  struct Case {
    TIELocation from, to;
    int fromAlign, toAlign;
    TIEPixelFormat format;
  };
  constexpr Case kCases[] = {
      // from       to         align  align  format
      {ieMemory, ieMemory, 32, 32, ie24RGB},   //
      {ieMemory, ieFile, 32, 32, ie24RGB},     //
      {ieFile, ieFile, 32, 32, ie8g},          //
      {ieFile, ieMemory, 8, 32, ie1g},         //
      {ieMemory, ieTBitmap, 8, 32, ie24RGB},   //
      {ieTBitmap, ieMemory, 32, 32, ie32RGB},  //
      {ieTBitmap, ieFile, 32, 32, ie8g},       //
      {ieFile, ieTBitmap, 32, 32, ie1g},       //
      {ieMemory, ieMemory, 8, 64, ie48RGB},    //
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to << " align " << c.fromAlign << "/"
                                    << c.toAlign << " format " << c.format);
    TIEBitmap src;
    Make(src, c.from, 13, 5, c.format, c.fromAlign);
    Paint(src);
    TIEBitmap dst;
    dst.SetBitAlignment(c.toAlign);
    if (c.to == ieFile) dst.SetMinFileSize(0);
    // The target is made a 1 x 1 DIB first, so Assign writes into an existing DIB.
    if (c.to == ieTBitmap) {
      ASSERT_TRUE(dst.Allocate(1, 1, ie24RGB));
      dst.SetLocation(ieTBitmap);
    }
    dst.Assign(src);
    // The target keeps the location prepared for it whatever the source's; the alignments may
    // differ because Rows skips padding.
    EXPECT_EQ(dst.Location(), c.to == ieFile ? ieFile : (c.to == ieTBitmap ? ieTBitmap : ieMemory));
    EXPECT_EQ(dst.Width(), 13);
    EXPECT_EQ(dst.Height(), 5);
    EXPECT_EQ(dst.PixelFormat(), c.format);
    EXPECT_EQ(Rows(dst), Rows(src));
  }
}

TEST(BitmapMoves, AssignExCopiesTheShorterRowOfDifferentAlignments) {
  TIEBitmap src;
  src.SetBitAlignment(8);
  ASSERT_TRUE(src.Allocate(3, 2, ie8g));
  Paint(src);
  TIEBitmap dst;
  ASSERT_TRUE(dst.Allocate(1, 1, ie8g));
  // The copy takes the source's alignment, so both row lengths agree.
  dst.Assign(src);
  EXPECT_EQ(dst.BitAlignment(), 8);
  // With alignment 8, three ie8g pixels need 3 bytes instead of the 4 that 32-bit alignment gives.
  EXPECT_EQ(dst.Rowlen(), 3);
  EXPECT_EQ(Rows(dst), Rows(src));
}

TEST(BitmapMoves, AssignExCarriesAlphaPaletteAndAttributes) {
  TIEBitmap src(4, 3, ie8p);
  Paint(src);
  src.SetPalette(7, TRGB{7, 8, 9});
  src.SetAlpha(2, 1, 77);
  src.SetDefaultDitherMethod(ieOrdered);
  // The target starts with an alpha channel of 10, which the source's channel replaces.
  TIEBitmap dst(2, 2, clWhite, 10);
  dst.Assign(src);
  EXPECT_EQ(dst.GetPalette(7), (TRGB{7, 8, 9}));
  ASSERT_TRUE(dst.HasAlphaChannel(false));
  EXPECT_EQ(dst.Alpha(2, 1), 77);
  EXPECT_EQ(dst.DefaultDitherMethod(), ieOrdered);
  // A source without alpha removes the target's.
  TIEBitmap plain(4, 3, ie8g);
  dst.Assign(plain);
  EXPECT_FALSE(dst.HasAlphaChannel(false));
}

TEST(BitmapMoves, AssignExFromAnEmptyBitmap) {
  TIEBitmap empty;
  TIEBitmap memory(3, 3, clRed, 255);
  // From an empty source a memory bitmap is emptied, while a DIB keeps its 3 x 3 red picture.
  memory.Assign(empty);
  EXPECT_TRUE(memory.IsEmpty());

  TIEBitmap dib(3, 3, clRed, 255);
  dib.SetLocation(ieTBitmap);
  dib.Assign(empty);
  EXPECT_EQ(dib.Width(), 3);
  EXPECT_EQ(dib.Pixels_ie24RGB(2, 2), (TRGB{0, 0, 255}));
}

TEST(BitmapMoves, AssignExRejectsOtherBitmapClasses) {
  // Every member is a stub, so AssignEx can only be rejecting the class itself.
  class Other : public TIEBaseBitmap {
   public:
    std::uint8_t* GetScanLine(int) override { return nullptr; }
    int BitCount() const override { return 0; }
    int Height() const override { return 0; }
    int Width() const override { return 0; }
    void SetWidth(int) override {}
    void SetHeight(int) override {}
    TIEPixelFormat PixelFormat() const override { return ieNull; }
    int Rowlen() const override { return 0; }
    TRGB* GetPaletteBuffer() override { return nullptr; }
    TRGB GetPalette(int) const override { return {}; }
    void SetPalette(int, TRGB) override {}
    int GetPaletteLen() const override { return 0; }
    int GetPaletteUsed() const override { return 0; }
    void SetPaletteUsed(int) override {}
    bool Allocate(int, int, TIEPixelFormat) override { return false; }
    bool Allocate(int, int, TColor, int) override { return false; }
    void Assign(TIEBaseBitmap*) override {}
    void AssignImage(TIEBaseBitmap*) override {}
    void CopyPaletteTo(TIEBaseBitmap&) const override {}
    TIEBitmap* AlphaChannel() override { return nullptr; }
    TIEBitmap* AlphaChannelOpt() const override { return nullptr; }
    std::uint8_t* GetSegment(int, int, int) override { return nullptr; }
    std::uint8_t* GetRow(int) override { return nullptr; }
    void FreeRow(int) override {}
  };
  Other other;
  TIEBitmap b(2, 2, ie8g);
  try {
    b.AssignEx(&other, true);
    FAIL() << "no exception";
  } catch (const EIEException& e) {
    EXPECT_STREQ(e.what(), "Invalid Source");
  }
  // A null source leaves the bitmap as it was.
  b.AssignEx(static_cast<TIEBaseBitmap*>(nullptr), true);
  EXPECT_EQ(b.Width(), 2);
}

TEST(BitmapMoves, LocationMoveThatTheSizeRuleUndoesCopiesNothing) {
  TIEBitmap b(10, 10, ie24RGB);
  Paint(b);
  std::uint8_t* row0 = b.ScanLine(0);
  // The size rule keeps this 300-byte picture in memory, so the requested move to a file does not
  // happen.
  b.SetLocation(ieFile);
  EXPECT_EQ(b.Location(), ieMemory);
  EXPECT_EQ(b.ScanLine(0), row0);  // the same storage, handed back
}

TEST(BitmapMoves, LocationRoundTripKeepsThePicture) {
  for (const TIEBitmapOrigin origin : {ieboBOTTOMLEFT, ieboTOPLEFT}) {
    SCOPED_TRACE(origin);
    TIEBitmap b(11, 6, ie24RGB);
    b.SetOrigin(origin);
    Paint(b);
    const auto before = Rows(b);
    int changes = 0;
    b.OnChanged = [&](TIEBitmap*) { ++changes; };
    // A minimum of 0 lets the later move to a file go through.
    b.SetMinFileSize(0);
    b.SetLocation(ieTBitmap);
    EXPECT_EQ(b.Location(), ieTBitmap);
    EXPECT_EQ(Rows(b), before);
    b.SetLocation(ieFile);
    EXPECT_EQ(b.Location(), ieFile);
    EXPECT_EQ(Rows(b), before);
    // A high minimum lets the size rule accept memory as the location again.
    b.SetMinFileSize(1 << 30);
    b.SetLocation(ieMemory);
    EXPECT_EQ(Rows(b), before);
    EXPECT_EQ(b.Origin(), origin);
    EXPECT_GT(changes, 0);  // the handler survives the moves
  }
}

TEST(BitmapMoves, CanvasMovesThePageIntoADibWithRowZeroOnTop) {
  TIEBitmap b(30, 20, clWhite, 255);
  // Row 0 is remembered to check later that the DIB reused this block.
  std::uint8_t* top = b.ScanLine(0);
  TCanvas* canvas = b.Canvas();
  ASSERT_NE(canvas, nullptr);
  EXPECT_EQ(b.Location(), ieTBitmap);
  TBitmap* dib = b.VclBitmap();
  ASSERT_NE(dib, nullptr);
  EXPECT_EQ(&dib->Canvas(), canvas);
  EXPECT_EQ(dib->PixelFormat(), pf24bit);
  for (int y = 0; y < 20; ++y) {
    EXPECT_EQ(b.ScanLine(y), dib->ScanLine(y));
    // 30 pixels of 3 bytes fill 90 bytes, all 255 for the white page.
    for (int i = 0; i < 90; ++i) ASSERT_EQ(b.ScanLine(y)[i], 255);
  }
  EXPECT_EQ(b.Memory(), dib->Bits());
  EXPECT_EQ(canvas->GraphicsMode(), gmCompatible);
  // Rows padded to 4 bytes: the DIB took the block over without a copy.
  EXPECT_EQ(b.ScanLine(0), top);
}

TEST(BitmapMoves, MovesIntoADibCopyRowsOfOtherPaddingAndKeepAttributes) {
  TIEBitmap b;
  b.SetBitAlignment(8);
  // With alignment 8 the 5 ie8p bytes make a row of 5, while a DIB pads to 8, so the move copies
  // row by row.
  ASSERT_TRUE(b.Allocate(5, 3, ie8p));
  Paint(b);
  b.SetPalette(1, TRGB{1, 2, 3});
  b.SetAlpha(4, 2, 9);
  const auto before = Rows(b);
  b.SetLocation(ieTBitmap);
  EXPECT_EQ(b.Location(), ieTBitmap);
  EXPECT_EQ(b.PixelFormat(), ie8p);
  EXPECT_EQ(Rows(b), before);
  // TRGBQuad adds a fourth, zero byte to the palette entry's three, in the same order.
  EXPECT_EQ(b.VclBitmap()->ColorTable()[1], (TRGBQuad{1, 2, 3, 0}));
  EXPECT_EQ(b.Alpha(4, 2), 9);

  // An alpha channel stays one across a move.
  TIEBitmap* alpha = b.AlphaChannel();
  alpha->SetMinFileSize(0);
  // The channel itself moves to a file; it must still count as alpha and still serve the parent's
  // Alpha.
  alpha->SetLocation(ieFile);
  EXPECT_TRUE(alpha->IsAlpha());
  EXPECT_EQ(b.Alpha(4, 2), 9);
}

TEST(BitmapMoves, TopLeftOriginFlipsTheCanvas) {
  TIEBitmap b(4, 10, ie24RGB);
  b.SetOrigin(ieboTOPLEFT);
  TCanvas* canvas = b.Canvas();
  ASSERT_NE(canvas, nullptr);
  EXPECT_EQ(canvas->GraphicsMode(), gmAdvanced);
  // For 10 rows the transform maps y to 9 − y, flipping the canvas vertically.
  EXPECT_EQ(canvas->WorldTransform(), (TXForm{1, 0, 0, -1, 0, 9}));
  // Drawing at canvas row 0 lands in image row 0.
  double x = 0, y = 0;
  canvas->TransformPoint(1, 0, x, y);
  canvas->SetPixel(static_cast<int>(x), static_cast<int>(y), clRed);
  EXPECT_EQ(b.Pixels_ie24RGB(1, 0), (TRGB{0, 0, 255}));
  b.SetOrigin(ieboBOTTOMLEFT);
  // Back at bottom-left the transform is the identity again, and the pixel written before stays in
  // row 0.
  EXPECT_EQ(canvas->WorldTransform(), TXForm{});
  EXPECT_EQ(b.Pixels_ie24RGB(1, 0), (TRGB{0, 0, 255}));
}

TEST(BitmapMoves, DibRefusesFormatsItCannotHold) {
  for (const TIEPixelFormat f : {ie32f, ieCMYK, ie48RGB, ieCIELab}) {
    SCOPED_TRACE(f);
    TIEBitmap b(5, 5, f);
    b.SetLocation(ieTBitmap);
    EXPECT_EQ(b.Location(), ieTBitmap);
    // The DIB cannot hold these formats, so the location changes but the bitmap ends up empty,
    // with a zero-width DIB.
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(b.VclBitmap()->Width(), 0);
  }
  TIEBitmap g(5, 5, ie16g);
  g.SetLocation(ieTBitmap);
  // ie16g is reduced to ie8g on the way into a DIB.
  EXPECT_EQ(g.PixelFormat(), ie8g);
}

TEST(BitmapMoves, DibChangedFromOutsideIsFollowed) {
  TIEBitmap b(8, 4, clRed, 255);
  TBitmap* dib = b.VclBitmap();
  // Resized through the DIB itself; the bitmap then reads its size, row length and rows from the
  // DIB.
  dib->SetSize(16, 6);
  EXPECT_EQ(b.Width(), 16);
  EXPECT_EQ(b.Height(), 6);
  // 16 pixels of 3 bytes give 48, already a multiple of 4.
  EXPECT_EQ(b.Rowlen(), 48);
  EXPECT_EQ(b.ScanLine(5), dib->ScanLine(5));
  EXPECT_EQ(b.Pixels_ie24RGB(7, 3), (TRGB{0, 0, 255}));
  dib->SetPixelFormat(pf8bit);
  // An 8-bit DIB reads as ie8p until its colour table is all grey, then as ie8g.
  EXPECT_EQ(b.PixelFormat(), ie8p);
  for (std::size_t i = 0; i < 256; ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    dib->ColorTable()[i] = TRGBQuad{v, v, v, 0};
  }
  EXPECT_EQ(b.PixelFormat(), ie8g);
}

TEST(BitmapMoves, SwitchToMovesStorage) {
  TIEBitmap a(6, 3, ie8g);
  Paint(a);
  a.SetAlpha(0, 0, 5);
  const auto rows = Rows(a);
  TIEBitmap b(2, 2, clRed, 255);
  // Storage and alpha move to b, replacing its 2 x 2 red picture, and a is left empty.
  a.SwitchTo(b);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(a.AlphaChannelOpt(), nullptr);
  EXPECT_EQ(Rows(b), rows);
  EXPECT_EQ(b.Alpha(0, 0), 5);
}

TEST(BitmapMoves, SaveAndRestoreStateNest) {
  TIEBitmap b(4, 2, ie24RGB);
  Paint(b);
  const auto first = Rows(b);
  b.RestoreState();  // nothing saved: nothing happens
  EXPECT_EQ(Rows(b), first);

  b.SaveState();
  EXPECT_EQ(Rows(b), first);  // works on a copy
  b.SetPixelFormat(ie8g);
  const auto second = Rows(b);
  b.SaveState();
  b.SetPixelFormat(ie1g);
  // The alpha channel is made after the second save, so the restore must drop it.
  b.AlphaChannel()->Fill(3);
  EXPECT_EQ(b.PixelFormat(), ie1g);
  b.RestoreState();
  EXPECT_EQ(b.PixelFormat(), ie8g);
  EXPECT_EQ(Rows(b), second);
  EXPECT_FALSE(b.HasAlphaChannel(false));
  b.RestoreState();
  EXPECT_EQ(b.PixelFormat(), ie24RGB);
  EXPECT_EQ(Rows(b), first);
}

TEST(BitmapMoves, ResizeKeepsTheOverlap) {
  for (const TIELocation location : {ieMemory, ieFile, ieTBitmap}) {
    SCOPED_TRACE(location);
    TIEBitmap b;
    Make(b, location, 5, 4, ie24RGB);
    Paint(b);
    const auto before = Rows(b);
    // Width shrinks 5 to 3 and height grows 4 to 6; the first 9 bytes, three pixels, of the old
    // rows 0..3 must be kept.
    b.SetWidth(3);
    b.SetHeight(6);
    EXPECT_EQ(b.Width(), 3);
    EXPECT_EQ(b.Height(), 6);
    for (int y = 0; y < 4; ++y) {
      const std::uint8_t* p = b.ScanLine(y);
      EXPECT_EQ(std::vector<std::uint8_t>(p, p + 9),
                std::vector<std::uint8_t>(before[static_cast<std::size_t>(y)].begin(),
                                          before[static_cast<std::size_t>(y)].begin() + 9));
    }
    b.Clear();
    EXPECT_TRUE(b.IsEmpty());
  }
}

// Resizing keeps image rows 0 .. min - 1 (row 0 on top) in every location
// and with either origin, growing and shrinking.
TEST(BitmapMoves, ResizeKeepsTheTopRowsInEveryLocationAndOrigin) {
  for (const TIELocation location : {ieMemory, ieFile, ieTBitmap}) {
    for (const TIEBitmapOrigin origin : {ieboBOTTOMLEFT, ieboTOPLEFT}) {
      for (const int newHeight : {5, 15}) {
        SCOPED_TRACE(testing::Message()
                     << "location " << location << ", origin " << origin << ", height 10 to " << newHeight);
        TIEBitmap b;
        Make(b, location, 6, 10, ie24RGB);
        b.SetOrigin(origin);
        Paint(b);
        const auto before = Rows(b);
        b.SetHeight(newHeight);
        ASSERT_EQ(b.Height(), newHeight);
        const auto after = Rows(b);
        // Both new heights keep at least rows 0..4 of the old 10, so those five are compared.
        for (std::size_t y = 0; y < 5; ++y) EXPECT_EQ(after[y], before[y]) << "row " << y;
      }
    }
  }
}

// A DIB pads its rows to 4 bytes. A picture with a wider alignment moves
// there (by a location change, the canvas, AssignEx or a fill in place)
// without writing past the DIB's rows, and comes back whole.
TEST(BitmapMoves, DibRowsFollowTheirOwnPaddingWhateverTheAlignment) {
  const auto source = [] {
    auto b = std::make_unique<TIEBitmap>();
    b->SetBitAlignment(64);
    EXPECT_TRUE(b->Allocate(3, 16, ie24RGB));
    // Three pixels of 3 bytes are 9 bytes, padded to 16 under 64-bit alignment; a DIB pads them to
    // 12.
    EXPECT_EQ(b->Rowlen(), 16);
    Paint(*b);
    return b;
  };
  {
    auto b = source();
    const auto before = Rows(*b);
    b->SetLocation(ieTBitmap);
    EXPECT_EQ(b->Rowlen(), 12);
    EXPECT_EQ(Rows(*b), before);
    // Fills the DIB in place, then repaints it for the trip back.
    b->Fill(clRed);
    EXPECT_EQ(b->Pixels_ie24RGB(2, 15), (TRGB{0, 0, 255}));
    Paint(*b);
    b->SetLocation(ieMemory);
    // Back in memory the 64-bit alignment and its 16-byte rows return.
    EXPECT_EQ(b->Rowlen(), 16);
    EXPECT_EQ(Rows(*b), before);
  }
  {
    auto b = source();
    const auto before = Rows(*b);
    // Asking for the canvas moves the bitmap into a DIB.
    ASSERT_NE(b->IECanvas(), nullptr);
    EXPECT_EQ(b->Location(), ieTBitmap);
    EXPECT_EQ(Rows(*b), before);
  }
  {
    auto b = source();
    TIEBitmap dib;
    Make(dib, ieTBitmap, 2, 2, ie24RGB);
    // The DIB target keeps its own 12-byte rows instead of taking the source's 16.
    dib.AssignEx(*b, false);
    EXPECT_EQ(dib.Rowlen(), 12);
    EXPECT_EQ(Rows(dib), Rows(*b));
  }
}

TEST(BitmapMoves, OriginAndAlignmentChangesKeepThePicture) {
  TIEBitmap b(7, 5, ie24RGB);
  Paint(b);
  const auto before = Rows(b);
  b.SetOrigin(ieboTOPLEFT);
  EXPECT_EQ(Rows(b), before);
  EXPECT_EQ(b.ScanLine(0), b.Memory());  // top row first in the block now
  b.SetBitAlignment(8);
  // Seven pixels of 3 bytes give 21, with no padding at 8-bit alignment.
  EXPECT_EQ(b.Rowlen(), 21);
  EXPECT_EQ(Rows(b), before);
  // 12 is not an accepted alignment, so the setter throws.
  EXPECT_THROW(b.SetBitAlignment(12), EIEException);
}

TEST(BitmapMoves, OwnParametersAreMadeOnDemandAndCopiedWhenAsked) {
  TIEBitmap src(2, 2, ie24RGB);
  EXPECT_FALSE(src.ParamsEnabled());
  // Writing through Params creates the parameters, attached to this bitmap.
  src.Params().SetTIFF_Compression(ioTIFF_JPEG);
  EXPECT_TRUE(src.ParamsEnabled());
  EXPECT_EQ(src.Params().AttachedBitmap(), &src);

  TIEBitmap withParams;
  // The second argument says whether parameters are copied.
  withParams.AssignEx(src, true);
  ASSERT_TRUE(withParams.ParamsEnabled());
  EXPECT_EQ(withParams.Params().TIFF_Compression(), ioTIFF_JPEG);
  TIEBitmap withoutParams;
  withoutParams.AssignEx(src, false);
  EXPECT_FALSE(withoutParams.ParamsEnabled());
  src.SetParamsEnabled(false);
  EXPECT_FALSE(src.ParamsEnabled());
}

TEST(BitmapMoves, AssignExFromADib) {
  struct Case {
    TPixelFormat dib;
    TIEPixelFormat expected;
    bool greyTable;
  };
  constexpr Case kCases[] = {
      {pf1bit, ie1g, false},     {pf8bit, ie8p, false},     {pf8bit, ie8g, true},
      {pf24bit, ie24RGB, false}, {pf32bit, ie32RGB, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.dib << " " << c.expected);
    TBitmap dib;
    dib.SetPixelFormat(c.dib);
    dib.SetSize(9, 3);
    // A table of 256 greys makes the DIB read as ie8g; any other 8-bit table as ie8p.
    if (c.greyTable) {
      for (std::size_t i = 0; i < 256; ++i) {
        const auto v = static_cast<std::uint8_t>(i);
        dib.ColorTable()[i] = TRGBQuad{v, v, v, 0};
      }
    } else if (c.dib == pf8bit) {
      dib.ColorTable()[5] = TRGBQuad{1, 2, 3, 0};
    }
    for (int y = 0; y < 3; ++y)
      std::memset(dib.ScanLine(y), 5 + y, static_cast<std::size_t>(dib.BytesPerScanline()));
    TIEBitmap b(1, 1, clRed, 10);
    b.AssignEx(dib);
    EXPECT_EQ(b.PixelFormat(), c.expected);
    EXPECT_EQ(b.Width(), 9);
    // The target's alpha of 10 goes, since a DIB brings none.
    EXPECT_FALSE(b.HasAlphaChannel(false));
    for (int y = 0; y < 3; ++y) EXPECT_EQ(b.ScanLine(y)[0], 5 + y);
    if (c.expected == ie8p) {
      EXPECT_EQ(b.GetPalette(5), (TRGB{1, 2, 3}));
    }
  }
}

}  // namespace ie
