/*
 * Implements a bottom-up bitmap and a small canvas that draws on it. TBitmap owns its pixel memory
 * through DibMemory, stores rows bottom-up with each row padded to four bytes, and builds new
 * memory through Reshape whenever size or format changes, keeping or dropping the old pixels.
 * TCanvas holds a drawing state (graphics mode, world transform, brush) that SaveDC pushes and
 * RestoreDC pops. It reads and writes single pixels through ScanLine, matching colours to the
 * colour table for the palette formats. MulDiv supplies the rounded scaling that converts font
 * sizes between points and pixels.
 */
#include <imaging/image/dib.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace ie {

// pfDevice, pf24bit and any value outside the listed cases give 24, so pfDevice and pf24bit share
// the three-byte layout.
int DibBitsPerPixel(TPixelFormat Format) {
  switch (Format) {
    case pf1bit:
      return 1;
    case pf8bit:
      return 8;
    case pf32bit:
      return 32;
    case pfDevice:
    case pf24bit:
      break;
  }
  return 24;
}

// Computes a * b / c rounded half away from zero, with the product taken in 64 bits; c == 0 gives
// 0. Example: MulDiv(10, 72, 96) is 720 / 96 = 7.5, and (1440 + 96) / 192 = 8; MulDiv(-10, 72, 96)
// gives -8.
int MulDiv(int a, int b, int c) {
  if (c == 0) return 0;
  const auto num = static_cast<std::int64_t>(a) * b;
  const std::int64_t den = c;
  const std::int64_t q = (std::llabs(num) * 2 + std::llabs(den)) / (std::llabs(den) * 2);
  return static_cast<int>(((num < 0) != (den < 0)) ? -q : q);
}

// Negative heights give positive point sizes: at 96 pixels per inch, fHeight = -16 gives
// -MulDiv(-16, 72, 96) = 12, and SetSize(12) sets fHeight back to -16.
int TFont::Size() const { return -MulDiv(fHeight, 72, fPixelsPerInch); }

void TFont::SetSize(int Value) { fHeight = -MulDiv(Value, fPixelsPerInch, 72); }

// Switching from advanced back to compatible mode fails, returning false, while the world
// transform differs from TXForm{}; every other switch succeeds.
bool TCanvas::SetGraphicsMode(TGraphicsMode Mode) {
  if (Mode == gmCompatible && fState.Mode == gmAdvanced && !(fState.Transform == TXForm{})) return false;
  fState.Mode = Mode;
  return true;
}

// In compatible mode the call returns false and leaves the stored transform unchanged.
bool TCanvas::SetWorldTransform(const TXForm& Transform) {
  if (fState.Mode != gmAdvanced) return false;
  fState.Transform = Transform;
  return true;
}

// Affine mapping in row-vector form: (x, y, 1) times the matrix with rows (eM11, eM12), (eM21,
// eM22), (eDx, eDy). In compatible mode points pass through unchanged, whatever transform is
// stored.
void TCanvas::TransformPoint(double x, double y, double& tx, double& ty) const {
  if (fState.Mode != gmAdvanced) {
    tx = x;
    ty = y;
    return;
  }
  const TXForm& t = fState.Transform;
  tx = x * t.eM11 + y * t.eM21 + t.eDx;
  ty = x * t.eM12 + y * t.eM22 + t.eDy;
}

// Returns the stack depth after the push, which is the level RestoreDC takes to come back to this
// state.
int TCanvas::SaveDC() {
  fSaved.push_back(fState);
  return static_cast<int>(fSaved.size());
}

// Negative levels count back from the newest save: with three saves, -1 means level 3. The state
// saved at that level becomes current, and it and every newer save are dropped, so RestoreDC(1)
// empties the stack; levels outside 1..count return false and change nothing.
bool TCanvas::RestoreDC(int Level) {
  const int count = static_cast<int>(fSaved.size());
  const int level = Level < 0 ? count + 1 + Level : Level;
  if (level < 1 || level > count) return false;
  fState = fSaved[static_cast<std::size_t>(level - 1)];
  fSaved.resize(static_cast<std::size_t>(level - 1));
  return true;
}

namespace {

// Picks by squared RGB distance; the first of equally close entries wins, and an empty table gives
// 0.
std::uint8_t NearestIndex(std::span<const TRGBQuad> table, TRGB c) {
  int best = 0;
  int bestDist = std::numeric_limits<int>::max();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const int db = table[i].rgbBlue - c.b, dg = table[i].rgbGreen - c.g, dr = table[i].rgbRed - c.r;
    const int d = db * db + dg * dg + dr * dr;
    if (d < bestDist) {
      bestDist = d;
      best = static_cast<int>(i);
    }
  }
  return static_cast<std::uint8_t>(best);
}

}  // namespace

// Rows hold blue, green, red bytes (plus a fourth byte in pf32bit that is not read). The result
// packs red into the low byte, so blue 0x10, green 0x20, red 0x30 gives 0x102030. Points outside
// the bitmap give clNone.
TColor TCanvas::Pixel(int x, int y) const {
  const TBitmap& b = *fBitmap;
  if (x < 0 || y < 0 || x >= b.Width() || y >= b.Height()) return clNone;
  const std::uint8_t* row = b.ScanLine(y);
  TRGB c{};
  switch (b.PixelFormat()) {
    case pf1bit: {
      // Bit 7 of each byte is the leftmost of its eight pixels; the bit picks entry 0 or 1 of the
      // colour table.
      const TRGBQuad q = b.ColorTable()[(row[x >> 3] >> (7 - (x & 7))) & 1];
      c = TRGB{q.rgbBlue, q.rgbGreen, q.rgbRed};
      break;
    }
    case pf8bit: {
      const TRGBQuad q = b.ColorTable()[row[x]];
      c = TRGB{q.rgbBlue, q.rgbGreen, q.rgbRed};
      break;
    }
    case pf32bit:
      c = TRGB{row[x * 4], row[x * 4 + 1], row[x * 4 + 2]};
      break;
    case pfDevice:
    case pf24bit:
      c = TRGB{row[x * 3], row[x * 3 + 1], row[x * 3 + 2]};
      break;
  }
  return static_cast<TColor>(c.r | (c.g << 8) | (c.b << 16));
}

// Palette formats store the index NearestIndex picks from the colour table, and pf1bit sets the
// bit for any index other than 0. Points outside the bitmap are ignored.
void TCanvas::SetPixel(int x, int y, TColor Color) {
  TBitmap& b = *fBitmap;
  if (x < 0 || y < 0 || x >= b.Width() || y >= b.Height()) return;
  std::uint8_t* row = b.ScanLine(y);
  const TRGB c = TColor2TRGB(Color);
  switch (b.PixelFormat()) {
    case pf1bit: {
      const std::uint8_t mask = static_cast<std::uint8_t>(0x80 >> (x & 7));
      if (NearestIndex(b.ColorTable(), c) != 0) {
        row[x >> 3] |= mask;
      } else {
        row[x >> 3] &= static_cast<std::uint8_t>(~mask);
      }
      break;
    }
    case pf8bit:
      row[x] = NearestIndex(b.ColorTable(), c);
      break;
    case pf32bit:
      // Copies the three bytes of c in their blue, green, red order; the fourth byte of the pixel
      // keeps its old value.
      std::memcpy(row + x * 4, &c, 3);
      break;
    case pfDevice:
    case pf24bit:
      std::memcpy(row + x * 3, &c, 3);
      break;
  }
}

// Right and Bottom are exclusive, and the rectangle is clipped to the bitmap, so an empty or
// inverted rectangle draws nothing. Each pixel goes through SetPixel, so palette formats get the
// entry nearest to the brush colour.
void TCanvas::FillRect(int Left, int Top, int Right, int Bottom) {
  if (fState.Brush.Style() == bsClear) return;
  TBitmap& b = *fBitmap;
  Left = std::max(Left, 0);
  Top = std::max(Top, 0);
  Right = std::min(Right, b.Width());
  Bottom = std::min(Bottom, b.Height());
  for (int y = Top; y < Bottom; ++y) {
    for (int x = Left; x < Right; ++x) SetPixel(x, y, fState.Brush.Color());
  }
}

// Sizes of 0 or less leave the block empty; sizes above half the size_t range are rejected before
// any allocation is tried.
TBitmap::DibMemory::DibMemory(std::int64_t Size) {
  if (Size <= 0) return;
  if (static_cast<std::uint64_t>(Size) > std::numeric_limits<std::size_t>::max() / 2) {
    throw EIEException("Not enough storage is available to process this command");
  }
  // Page-aligned, zero-filled pixel memory, as a DIB section has. Large
  // blocks come straight from the kernel, already zero.
  fSize = static_cast<std::size_t>(Size);
  // Release chooses munmap or free by this same test on fSize, so fSize must stay as set here
  // while the block is held.
  if (fSize >= kMapThreshold) {
    void* p = mmap(nullptr, fSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) p = nullptr;
    fData = static_cast<std::uint8_t*>(p);
  } else {
    constexpr std::size_t kAlign = 64;
    // aligned_alloc needs a size that is a multiple of the alignment, so 100 bytes are rounded up
    // to 128; only the fSize bytes in use are cleared.
    void* p = std::aligned_alloc(kAlign, (fSize + kAlign - 1) / kAlign * kAlign);
    if (p != nullptr) std::memset(p, 0, fSize);
    fData = static_cast<std::uint8_t*>(p);
  }
  if (fData == nullptr) throw EIEException("Not enough storage is available to process this command");
}

TBitmap::DibMemory::~DibMemory() { Release(); }

// Frees the block held before taking over Other's, and leaves Other empty so that its destructor
// frees nothing.
TBitmap::DibMemory& TBitmap::DibMemory::operator=(DibMemory&& Other) noexcept {
  if (this != &Other) {
    Release();
    fData = std::exchange(Other.fData, nullptr);
    fSize = std::exchange(Other.fSize, 0);
    fRelease = std::exchange(Other.fRelease, nullptr);
  }
  return *this;
}

// An adopted block is freed only by its callback, which runs once because fRelease is cleared
// before the call; otherwise the size decides between munmap and free, as in the constructor.
void TBitmap::DibMemory::Release() noexcept {
  if (fData == nullptr) return;
  if (fRelease) {
    std::exchange(fRelease, nullptr)();
  } else if (fSize >= kMapThreshold) {
    munmap(fData, fSize);
  } else {
    std::free(fData);
  }
  fData = nullptr;
  fSize = 0;
}

TBitmap::TBitmap() : fCanvas(std::make_unique<TCanvas>(*this)) {}

TBitmap::~TBitmap() = default;

// Rows are stored bottom-up: with height 4, row 0 starts at 3 * fRowLen and row 3 at offset 0.
std::uint8_t* TBitmap::ScanLine(int Row) const {
  assert(Row >= 0 && Row < fHeight);
  return fBits + static_cast<std::int64_t>(fHeight - 1 - Row) * fRowLen;
}

// Release frees Bits when the bitmap drops them; the old memory is freed by the move into fMemory.
// Rows are padded to a multiple of four bytes: 3 pixels of 24 bits need 9 bytes and get 12. The
// colour table is reset only when the format changes.
void TBitmap::AdoptBits(int NewWidth, int NewHeight, TPixelFormat Format, std::uint8_t* Bits,
                        std::function<void()> Release) {
  if (NewWidth <= 0 || NewHeight <= 0 || Bits == nullptr) throw EIEException("Invalid bitmap size");
  const bool newTable = Format != fPixelFormat;
  fMemory = DibMemory(Bits, std::move(Release));
  fBits = Bits;
  fWidth = NewWidth;
  fHeight = NewHeight;
  fRowLen = ((static_cast<std::int64_t>(NewWidth) * DibBitsPerPixel(Format) + 31) >> 5) << 2;
  fPixelFormat = Format;
  if (newTable) ResetColorTable();
}

// pf1bit gets black and white, pf8bit 256 all-zero entries, and the other formats an empty table.
void TBitmap::ResetColorTable() {
  fColorTable.clear();
  if (fPixelFormat == pf1bit) {
    fColorTable = {TRGBQuad{0, 0, 0, 0}, TRGBQuad{255, 255, 255, 0}};
  } else if (fPixelFormat == pf8bit) {
    fColorTable.assign(256, TRGBQuad{});
  }
}

// Keeps the top-left part of the old pixels; any newly added area is zero.
void TBitmap::SetSize(int NewWidth, int NewHeight) {
  if (NewWidth == fWidth && NewHeight == fHeight) return;
  Reshape(NewWidth, NewHeight, fPixelFormat, true);
}

// Format changes between different bit depths do not convert: the new pixels are all zero.
void TBitmap::SetPixelFormat(TPixelFormat Value) {
  if (Value == fPixelFormat) return;
  // pfDevice and pf24bit share one layout: nothing to convert.
  Reshape(fWidth, fHeight, Value, DibBitsPerPixel(Value) == DibBitsPerPixel(fPixelFormat));
}

// The new memory is built before any member changes, so a size error or failed allocation leaves
// the bitmap as it was. Old row r lands at new row r, copying the shorter row length, so a bitmap
// grown from 2x2 to 4x4 keeps its pixels in the top-left corner. A zero width or height gives an
// empty block and copies nothing.
void TBitmap::Reshape(int NewWidth, int NewHeight, TPixelFormat NewFormat, bool KeepPixels) {
  if (NewWidth < 0 || NewHeight < 0) throw EIEException("Invalid bitmap size");
  const int bits = DibBitsPerPixel(NewFormat);
  const std::int64_t rowLen = ((static_cast<std::int64_t>(NewWidth) * bits + 31) >> 5) << 2;
  const std::int64_t size = rowLen * NewHeight;
  DibMemory memory(size);
  std::uint8_t* bits_ = memory.Data();
  if (KeepPixels && fBits != nullptr && bits_ != nullptr) {
    const int rows = std::min(fHeight, NewHeight);
    const auto bytes = static_cast<std::size_t>(std::min(fRowLen, rowLen));
    for (int r = 0; r < rows; ++r) {
      std::memcpy(bits_ + static_cast<std::int64_t>(NewHeight - 1 - r) * rowLen, ScanLine(r), bytes);
    }
  }
  const bool newTable = NewFormat != fPixelFormat;
  fMemory = std::move(memory);
  fBits = bits_;
  fWidth = NewWidth;
  fHeight = NewHeight;
  fRowLen = rowLen;
  fPixelFormat = NewFormat;
  if (newTable) ResetColorTable();
}

}  // namespace ie
