/*
 * Holds the storage and row access of TIEBitmap. A format table gives bits and channels per pixel.
 * Allocation places the pixels in one 64-byte-aligned memory block, in several mmap fragments, or
 * in a file buffer, and a TIEScopedBitmapAllocators can replace those allocators for the current
 * thread. GetScanLine and GetRow reach rows directly in memory, but for file storage they map one
 * row at a time, and the unmapping calls throw when a row fails to write back. Fill builds one row
 * and copies it to every row, the alpha channel is a lazily created 8-bit bitmap, and changes go
 * through Changed, which sets fModified and calls OnChanged.
 */
#include <imaging/image/bitmap.h>

#include <sys/mman.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include <imaging/image/file_buffer.h>
#include <imaging/image/params.h>
#include "image/detail/bitmap_env.h"
#include "image/detail/bitmap_pixels.h"

namespace ie {

namespace {

struct FormatInfo {
  int Bits;
  int Channels;
};

// Indexed by the TIEPixelFormat value in the order the comments give. Info maps any value past the
// end to {0, 0}.
constexpr FormatInfo kFormats[] = {
    {0, 0},   // ieNull
    {1, 1},   // ie1g
    {8, 1},   // ie8p
    {8, 1},   // ie8g
    {16, 1},  // ie16g
    {24, 3},  // ie24RGB
    {32, 1},  // ie32f
    {32, 4},  // ieCMYK
    {48, 3},  // ie48RGB
    {24, 3},  // ieCIELab
    {32, 4},  // ie32RGB
};

FormatInfo Info(TIEPixelFormat f) {
  const auto i = static_cast<std::size_t>(f);
  return i < std::size(kFormats) ? kFormats[i] : FormatInfo{0, 0};
}

// A single pixel block must stay below 4 GiB: larger requests go to the
// fragments or the file instead of being cut to 32 bits.
constexpr std::uint64_t kMaxBlock = std::uint64_t{1} << 32;
constexpr std::uint64_t kMinFragment = 10485760;  // 10 MiB

// iemaVCL uses plain malloc. iemaSystem and iemaAuto both go to AllocTaggedBlock and differ only
// in its flag.
void* DefaultBlock(TIEMemoryAllocator Allocator, std::uint64_t Size) {
  switch (Allocator) {
    case iemaVCL:
      return std::malloc(static_cast<std::size_t>(Size));
    case iemaSystem:
      return AllocTaggedBlock(true, static_cast<std::int64_t>(Size));
    case iemaAuto:
      break;
  }
  return AllocTaggedBlock(false, static_cast<std::int64_t>(Size));
}

// An anonymous private mapping. MAP_FAILED becomes null, so callers test one value. FreeFragments
// releases every fragment with munmap of fFragmentSize, whichever allocator supplied it.
void* DefaultFragment(std::uint64_t Size) {
  void* p = mmap(nullptr, static_cast<std::size_t>(Size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                 -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

bool DefaultFile(TIEFileBuffer& Buffer, std::int64_t Size) { return Buffer.AllocateFile(Size, "IMG", true); }

// Points to the innermost scoped allocator set on this thread; null means the defaults.
thread_local const TIEBitmapAllocators* tCurrentAllocators = nullptr;

const TIEBitmapAllocators& CurrentAllocators() {
  return tCurrentAllocators != nullptr ? *tCurrentAllocators : TIEBitmapAllocators::Default();
}

std::uint8_t* Bytes(void* p) { return static_cast<std::uint8_t*>(p); }

}  // namespace

int IEBitsPerPixel(TIEPixelFormat Format) { return Info(Format).Bits; }

int IEChannelsPerPixel(TIEPixelFormat Format) { return Info(Format).Channels; }

// Gives bytes per row. With 32-bit alignment the bits are rounded up to a multiple of 32, so width
// 10 at 24 bits gives (240 + 31) >> 5 = 8 words, or 32 bytes. Other alignments round to their own
// multiple: width 10 at 1 bit with alignment 8 gives 2 bytes. A non-positive alignment gives 0.
std::int64_t RowLength(std::int64_t Width, int BitCount, int Alignment) {
  if (Alignment == 32) return ((Width * BitCount + 31) >> 5) << 2;
  if (Alignment <= 0) return 0;
  return (Width * BitCount + Alignment - 1) / Alignment * (Alignment / 8);
}

const TIEBitmapAllocators& TIEBitmapAllocators::Default() {
  static const TIEBitmapAllocators defaults{DefaultBlock, DefaultFragment, DefaultFile};
  return defaults;
}

// Missing members are filled from the outer scope or from the defaults, and this set is installed
// until the destructor puts the outer one back. Scopes must therefore end in reverse order on the
// thread that made them.
TIEScopedBitmapAllocators::TIEScopedBitmapAllocators(TIEBitmapAllocators Allocators)
    : fAllocators(std::move(Allocators)), fPrevious(tCurrentAllocators) {
  const TIEBitmapAllocators& base = fPrevious != nullptr ? *fPrevious : TIEBitmapAllocators::Default();
  if (!fAllocators.Block) fAllocators.Block = base.Block;
  if (!fAllocators.Fragment) fAllocators.Fragment = base.Fragment;
  if (!fAllocators.File) fAllocators.File = base.File;
  tCurrentAllocators = &fAllocators;
}

TIEScopedBitmapAllocators::~TIEScopedBitmapAllocators() { tCurrentAllocators = fPrevious; }

// ---------------------------------------------------------------------------
// Construction

TIEBitmap::TIEBitmap() : fMemMap(std::make_unique<TIEFileBuffer>()) {
  // A non-negative setting is used as is. Otherwise the threshold is physical memory divided by
  // 1.1, or 33554432 bytes when that is unknown. Images larger than fMinFileSize go to a file.
  const std::int64_t setting = iebitmap::DefMinFileSize();
  if (setting >= 0) {
    fMinFileSize = setting;
  } else {
    const std::int64_t total = iebitmap::TotalPhysicalMemoryBytes();
    fMinFileSize = total > 0 ? static_cast<std::int64_t>(static_cast<long double>(total) / 1.1L) : 33554432;
  }
}

TIEBitmap::TIEBitmap(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat) : TIEBitmap() {
  (void)Allocate(ImageWidth, ImageHeight, ImagePixelFormat);
  // Allocate calls Changed, so a freshly built bitmap is marked unmodified again here.
  fModified = false;
}

TIEBitmap::TIEBitmap(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha) : TIEBitmap() {
  (void)Allocate(ImageWidth, ImageHeight, FillColor, Alpha);
  fModified = false;
}

TIEBitmap::TIEBitmap(TIEBitmap& Image) : TIEBitmap() {
  Assign(Image);
  fModified = false;
}

TIEBitmap::~TIEBitmap() {
  // The canvas is freed before the pixel storage it draws into.
  FreeIECanvas();
  FreeImage(true);
  fMemMap.reset();
  fSavedBitmaps.clear();
  fIOParams.reset();
}

std::unique_ptr<TIEBitmap> TIEBitmap::CreateAsAlphaChannel(int ImageWidth, int ImageHeight,
                                                           TIELocation ImageLocation) {
  auto a = std::make_unique<TIEBitmap>();
  // Set before Allocate, so AlphaChannel on this bitmap never creates a nested alpha. A TBitmap
  // location becomes memory, and the final fill of 255 makes every pixel opaque.
  a->fIsAlpha = true;
  a->fLocation = ImageLocation == ieTBitmap ? ieMemory : ImageLocation;
  (void)a->Allocate(ImageWidth, ImageHeight, ie8g);
  a->Fill(255);
  return a;
}

// ---------------------------------------------------------------------------
// Geometry

int TIEBitmap::Width() const {
  // For a TBitmap location, the cached geometry is refreshed first. The same applies to the other
  // geometry getters below.
  if (fLocation == ieTBitmap && fBitmap) Self().UpdateFromTBitmap();
  return fWidth;
}

int TIEBitmap::Height() const {
  if (fLocation == ieTBitmap && fBitmap) Self().UpdateFromTBitmap();
  return fHeight;
}

TIEPixelFormat TIEBitmap::PixelFormat() const {
  if (fLocation == ieTBitmap && fBitmap) Self().UpdateFromTBitmap();
  return fPixelFormat;
}

int TIEBitmap::BitCount() const {
  if (fLocation == ieTBitmap && fBitmap) Self().UpdateFromTBitmap();
  return fBitCount;
}

int TIEBitmap::ChannelCount() const {
  if (fLocation == ieTBitmap && fBitmap) Self().UpdateFromTBitmap();
  return fChannelCount;
}

int TIEBitmap::Rowlen() const {
  if (fLocation == ieTBitmap && fBitmap) Self().UpdateFromTBitmap();
  return static_cast<int>(static_cast<std::uint32_t>(fRowLen));
}

bool TIEBitmap::IsEmpty() const { return Width() == 0 || Height() == 0 || (fRowLen == 0 && fBitCount == 0); }

// Uses the current fWidth, so callers set the width before calling this.
void TIEBitmap::ResetGeometry(TIEPixelFormat Format) {
  fPixelFormat = Format;
  fBitCount = Info(Format).Bits;
  fChannelCount = Info(Format).Channels;
  // A DIB's rows are padded to 4 bytes, whatever alignment was asked for.
  fRowLen = RowLength(fWidth, fBitCount, fLocation == ieTBitmap ? 32 : fBitAlignment);
}

// ---------------------------------------------------------------------------
// Storage

bool TIEBitmap::Allocate(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat) {
  bool result = true;
  // Storage is rebuilt only when the size or format changes or fFullReallocate is set. Otherwise
  // the existing pixels stay, but Changed still runs.
  if (fFullReallocate || ImageWidth != fWidth || ImageHeight != fHeight || ImagePixelFormat != fPixelFormat) {
    // Wrapped TBitmap storage is not freed through FreeImage; only the alpha is dropped.
    if (fEncapsulatedFromTBitmap) {
      fAlphaChannel.reset();
    } else {
      FreeImage(true);
    }
    fWidth = ImageWidth;
    fHeight = ImageHeight;
    fPixelFormat = ImagePixelFormat;
    result = AllocateImage();
    if (!result) {
      // Zeroing the size makes IsEmpty report the failed allocation as empty.
      fWidth = 0;
      fHeight = 0;
    }
    fFullReallocate = false;
  }
  Changed();
  return result;
}

bool TIEBitmap::AllocateForOverwrite(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat) {
  // Clears fOverwritePending on every exit, including an exception, so only this allocation skips
  // zero-filling a reused block.
  struct TReset {
    bool& flag;
    ~TReset() { flag = false; }
  } reset{fOverwritePending};
  fOverwritePending = true;
  return Allocate(ImageWidth, ImageHeight, ImagePixelFormat);
}

// Always gives 24-bit RGB. With clNone the alpha becomes fully transparent, Alpha below 255 fills
// it with that value, and otherwise no alpha channel is created.
bool TIEBitmap::Allocate(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha) {
  // Fill writes every byte of every row: one pass, no clearing first.
  const bool r = AllocateForOverwrite(ImageWidth, ImageHeight, ie24RGB);
  Fill(FillColor);
  if (FillColor == clNone) {
    AlphaChannel()->Fill(0);
  } else if (Alpha < 255) {
    AlphaChannel()->Fill(Alpha);
  }
  return r;
}

// Requires a positive size and a real format. A virtual bitmap gets geometry only. Otherwise the
// location follows the threshold: memory above fMinFileSize moves to file, and file at or below it
// moves to memory. A failed file store falls back to memory; memory tries one block, then
// fragments, then the file if AutoLocateOnDisk allows it.
bool TIEBitmap::AllocateImage() {
  if (fWidth <= 0 || fHeight <= 0 || fPixelFormat == ieNull) return false;
  FreeIECanvas();
  if (fPixelFormat == ie8p) fRGBPalette.resize(256);
  ResetGeometry(fPixelFormat);
  if (!fIsVirtual) {
    // For example, 1000 x 1000 pixels of 24 bits with 32-bit alignment gives 3000 x 1000 =
    // 3,000,000 bytes.
    const std::int64_t size = fRowLen * fHeight;
    if (fLocation == ieFile && size <= fMinFileSize) {
      fLocation = ieMemory;
    } else if (fLocation == ieMemory && size > fMinFileSize) {
      fLocation = ieFile;
    }
    if (fLocation == ieFile && !AllocateFileStore(size)) fLocation = ieMemory;
    if (fLocation == ieMemory) {
      if (!AllocateMemory(static_cast<std::uint64_t>(size)) && !AllocateFragments()) {
        if (!iebitmap::AutoLocateOnDisk()) return false;
        fLocation = ieFile;
        if (!AllocateFileStore(size)) return false;
      }
    }
    if (fLocation == ieTBitmap && !AllocateTBitmap()) return false;
  }
  fFull = false;
  return true;
}

bool TIEBitmap::AllocateFileStore(std::int64_t Size) {
  if (CurrentAllocators().File(*fMemMap, Size)) return true;
  // A store created before a failed sizing stays attached in the buffer; the
  // bitmap does not use it.
  fMemMap->DeAllocate();
  return false;
}

bool TIEBitmap::AllocateMemory(std::uint64_t Size) {
  // The 128 spare bytes cover moving fMemory up to a 64-byte boundary. Requests of 4 GiB or more
  // are refused, so the caller falls back to fragments or the file.
  const std::uint64_t request = Size + 128;
  if (request >= kMaxBlock) return false;
  void* p = nullptr;
  bool zeroed = true;
  // Pooled blocks serve only the built-in allocation, never a replaced one.
  if (tCurrentAllocators == nullptr && fMemoryAllocator == iemaAuto) {
    p = AllocPooledBlock(static_cast<std::int64_t>(request), zeroed);
  } else {
    p = CurrentAllocators().Block(fMemoryAllocator, request);
  }
  if (p == nullptr) return false;
  // The unaligned pointer and its allocator are kept so the block can be released the same way it
  // was obtained.
  fRealMemory = p;
  fRealMemoryAllocator = fMemoryAllocator;
  fRealMemorySize = request;
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  // Example: an address with remainder 16 modulo 64 is advanced by 48 bytes. The skip never
  // exceeds 63 bytes.
  fMemory = Bytes(p) + ((64 - addr % 64) % 64);
  // A reused block still holds an earlier picture: a new bitmap comes back
  // zero-filled (as a fresh block of this size would) unless the caller
  // writes every row at once.
  if (!zeroed && !fOverwritePending) std::memset(p, 0, static_cast<std::size_t>(request));
  return true;
}

void TIEBitmap::FreeMemoryBlock() {
  // Memory wrapped from outside is not released; only the pointers are dropped.
  if (fRealMemory != nullptr && !fEncapsulatedFromMemory) {
    iebitmap::ReleasePixelBlock(fRealMemory, fRealMemoryAllocator);
  }
  fRealMemory = nullptr;
  fRealMemorySize = 0;
  fMemory = nullptr;
}

// Starts with 4 fragments of ceil(height / n) rows each. When any allocation fails, all are freed
// and n doubles, giving up once n reaches the height or a fragment would be under kMinFragment
// with n above 4. For example, height 1000 and rowLen 40000 give 10,000,000 bytes at n = 4, which
// is still tried; n = 8 gives 5,000,000 bytes and fails.
bool TIEBitmap::AllocateFragments() {
  FreeFragments();
  if (!iebitmap::AutoFragmentBitmap()) return false;
  int n = 4;
  while (true) {
    fFragmentsCount = n;
    fRowsPerFragment = (fHeight + n - 1) / n;
    const std::uint64_t fragmentSize =
        static_cast<std::uint64_t>(fRowLen) * static_cast<std::uint64_t>(fRowsPerFragment);
    if (fragmentSize < kMinFragment && n > 4) {
      FreeFragments();
      return false;
    }
    fFragmentSize = fragmentSize;
    fFragments = std::make_unique<std::uint8_t*[]>(static_cast<std::size_t>(n));
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
      void* p = CurrentAllocators().Fragment(fragmentSize);
      fFragments[static_cast<std::size_t>(i)] = Bytes(p);
      ok = p != nullptr;
    }
    if (ok) return true;
    FreeFragments();
    n *= 2;
    if (n >= fHeight) return false;
  }
}

void TIEBitmap::FreeFragments() {
  if (fFragments) {
    for (int i = 0; i < fFragmentsCount; ++i) {
      // Slots left null by a failed allocation are skipped.
      std::uint8_t* p = fFragments[static_cast<std::size_t>(i)];
      if (p != nullptr) munmap(p, static_cast<std::size_t>(fFragmentSize));
    }
  }
  fFragments.reset();
  fFragmentsCount = 0;
  fRowsPerFragment = 0;
  fFragmentSize = 0;
}

void TIEBitmap::FreeImage(bool FreeAlpha) {
  if (FreeAlpha) fAlphaChannel.reset();
  fRGBPalette.clear();
  // The storage goes: rows that cannot be written back are lost with it.
  UnmapRows(false);
  if (fMemMap) fMemMap->DeAllocate();
  FreeMemoryBlock();
  FreeIECanvas();
  if (!fEncapsulatedFromTBitmap) {
    // Wrapped TBitmap storage is let go without being deleted.
    fBitmap.reset();
  } else {
    (void)fBitmap.release();
  }
  fBitmapScanlines.clear();
  FreeFragments();
  fMemory = nullptr;
  fWidth = 0;
  fHeight = 0;
  fRowLen = 0;
  fBitCount = 0;
  fChannelCount = 0;
  fFull = false;
  fEncapsulatedFromTBitmap = false;
  fEncapsulatedFromMemory = false;
}

void TIEBitmap::Clear() {
  SetWidth(0);
  SetHeight(0);
}

void TIEBitmap::SetMemoryAllocator(TIEMemoryAllocator Value) {
  // The current picture is discarded; the new allocator applies from the next allocation.
  FreeImage(true);
  fMemoryAllocator = Value;
}

// FreeIECanvas and IECanvas live with the text canvas (canvas/bitmap_canvas.cpp);
// every place that replaces or frees the storage calls FreeIECanvas.

// ---------------------------------------------------------------------------
// Rows

std::uint8_t* TIEBitmap::GetScanLine(int Row) {
  assert(Row >= 0 && Row < fHeight);
  // s is the storage row. A single block keeps rows bottom-up, at offset (height - 1 - s) *
  // rowLen. Fragments keep them top-down: with 250 rows per fragment, s = 600 lies in fragment 2
  // at row 100.
  const int s = StorageRow(Row);
  switch (fLocation) {
    case ieMemory:
      if (fFragmentsCount == 0) return fMemory + static_cast<std::int64_t>(fHeight - 1 - s) * fRowLen;
      return fFragments[static_cast<std::size_t>(s / fRowsPerFragment)] +
             static_cast<std::int64_t>(s % fRowsPerFragment) * fRowLen;
    case ieTBitmap:
      return fBitmapScanlines[static_cast<std::size_t>(s)];
    case ieFile:
      break;
  }
  // For file storage, the previously returned row is unmapped first, so its pointer is valid only
  // until the next GetScanLine call.
  UnmapWorkingRow();
  fWorkingMap = MapFileRow(Row);
  return fWorkingMap;
}

void TIEBitmap::UnmapWorkingRow() {
  if (fWorkingMap == nullptr) return;
  const bool written = fMemMap->UnMap(fWorkingMap);
  // Cleared before throwing, so a later call does not unmap the same view twice.
  fWorkingMap = nullptr;
  if (!written) throw EIEException(fMemMap->LastError());
}

std::uint8_t* TIEBitmap::MapFileRow(int Row) {
  // Maps exactly one row at StorageRow * rowLen, with the bitmap's current access mode.
  return Bytes(fMemMap->Map(static_cast<std::int64_t>(StorageRow(Row)) * fRowLen, fRowLen, fAccess));
}

std::uint8_t* TIEBitmap::GetSegment(int Row, int Col, int /*Width*/) {
  // The byte offset is Col times whole bytes per pixel. Below 8 bits that is 0, giving the row
  // start.
  return GetScanLine(Row) + static_cast<std::int64_t>(Col) * (fBitCount / 8);
}

std::uint8_t* TIEBitmap::GetRow(int Row) {
  // Memory and TBitmap rows need no release, so FreeRow does nothing for them.
  if (fLocation != ieFile) return GetScanLine(Row);
  assert(Row >= 0 && Row < fHeight);
  UnmapWorkingRow();
  std::uint8_t* p = MapFileRow(Row);
  // Unlike the working row, each mapping here stays live until FreeRow or UnmapRows, so several
  // rows can be held at once.
  fScanlinesToUnMapPtr.push_back(p);
  fScanlinesToUnMapRow.push_back(Row);
  return p;
}

void TIEBitmap::FreeRow(int Row) {
  if (fLocation != ieFile) return;
  // Finds the first mapping of that row, so a row mapped twice needs two calls. The bookkeeping is
  // updated before any throw.
  const auto it = std::find(fScanlinesToUnMapRow.begin(), fScanlinesToUnMapRow.end(), Row);
  if (it == fScanlinesToUnMapRow.end()) return;
  const auto i = it - fScanlinesToUnMapRow.begin();
  const bool written = fMemMap->UnMap(fScanlinesToUnMapPtr[static_cast<std::size_t>(i)]);
  fScanlinesToUnMapPtr.erase(fScanlinesToUnMapPtr.begin() + i);
  fScanlinesToUnMapRow.erase(it);
  if (!written) throw EIEException(fMemMap->LastError());
}

void TIEBitmap::UnmapAllRows() { UnmapRows(true); }

void TIEBitmap::UnmapRows(bool Check) {
  bool written = true;
  if (fWorkingMap != nullptr) written = fMemMap->UnMap(std::exchange(fWorkingMap, nullptr));
  while (!fScanlinesToUnMapPtr.empty()) {
    // UnMap is called first, so every view is released even after an earlier failure. The results
    // are combined so a single throw can report them.
    written = fMemMap->UnMap(fScanlinesToUnMapPtr.back()) && written;
    fScanlinesToUnMapPtr.pop_back();
  }
  fScanlinesToUnMapRow.clear();
  // A row that did not reach the file is a lost part of the picture.
  if (Check && !written) throw EIEException(fMemMap->LastError());
}

// ---------------------------------------------------------------------------
// Fill

void TIEBitmap::Fill(double Value) {
  // Integer formats use Value truncated, and the colour formats read it as a TColor. Only ie32f
  // uses Value unrounded. One row is built and then copied into every row under write-only access.
  const auto v = static_cast<std::int64_t>(std::trunc(Value));
  const auto rowLen = static_cast<std::size_t>(fRowLen);
  std::vector<std::uint8_t> row(rowLen, 0);
  const auto setPixels = [&](const void* pixel, std::size_t size) {
    // Stops at the width, or when the next pixel would overrun the row. Padding bytes stay zero.
    for (std::size_t x = 0; x < static_cast<std::size_t>(fWidth) && (x + 1) * size <= rowLen; ++x) {
      std::memcpy(row.data() + x * size, pixel, size);
    }
  };
  const TRGB c = TColor2TRGB(static_cast<TColor>(v));
  const bool white = c.r == 255 && c.g == 255 && c.b == 255;
  switch (fPixelFormat) {
    case ie1g:
      std::fill(row.begin(), row.end(), v != 0 ? 255 : 0);
      // Any non-zero value sets every bit. fFull records whether the result is all maximum values,
      // which HasAlphaChannel uses to drop an opaque alpha.
      fFull = v != 0;
      break;
    case ie8p:
    case ie8g:
      std::fill(row.begin(), row.end(), static_cast<std::uint8_t>(v));
      fFull = v == 255;
      break;
    case ie16g: {
      // Only the low 16 bits of the value are kept.
      const auto g = static_cast<std::uint16_t>(v);
      setPixels(&g, 2);
      fFull = v == 65535;
      break;
    }
    case ie24RGB:
      setPixels(&c, 3);
      fFull = white;
      break;
    case ie32f: {
      const auto f = static_cast<float>(Value);
      setPixels(&f, 4);
      fFull = Value == 1.0;
      break;
    }
    case ieCMYK: {
      // Inks stored inverted: the same formula as the pixel conversions.
      const std::uint8_t k = std::max({c.r, c.g, c.b});
      // Each ink is x * 255 / k, rounded, with k = 0 (black) giving 255. For example, (100, 200,
      // 50) gives k = 200 and inks 128, 255 and 64.
      const auto ink = [k](std::uint8_t x) {
        return static_cast<std::uint8_t>(k == 0 ? 255 : (x * 255 + k / 2) / k);
      };
      const TCMYK p{ink(c.r), ink(c.g), ink(c.b), k};
      setPixels(&p, 4);
      fFull = white;
      break;
    }
    case ie48RGB: {
      // Multiplying by 257 maps 0 to 255 onto 0 to 65535 exactly.
      const TRGB48 p{static_cast<std::uint16_t>(c.r * 257), static_cast<std::uint16_t>(c.g * 257),
                     static_cast<std::uint16_t>(c.b * 257)};
      setPixels(&p, 6);
      fFull = white;
      break;
    }
    case ieCIELab: {
      std::uint8_t lab[3];
      iebitmap::RGBToLab(c, lab);
      setPixels(lab, 3);
      fFull = white;
      break;
    }
    case ie32RGB: {
      // Stored in blue, green, red, alpha order. The alpha is taken from bits 24 to 31 of the
      // value.
      const TRGBA p{c.b, c.g, c.r, static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) >> 24) & 0xFF)};
      setPixels(&p, 4);
      fFull = white;
      break;
    }
    case ieNull:
      break;
  }
  if (fPixelFormat != ieNull && rowLen > 0) {
    const TIEScopedAccess writeOnly(*this, iedWrite);
    for (int y = 0; y < fHeight; ++y) std::memcpy(GetScanLine(y), row.data(), rowLen);
  }
  Changed();
}

bool TIEBitmap::SyncFull() {
  // Byte alignment excludes row padding. A 10-pixel 1-bit row checks 2 bytes, including the 6
  // unused bits of the last byte. The scan stops at the first byte that is not 255.
  const auto bytes = static_cast<std::size_t>(RowLength(fWidth, fBitCount, 8));
  const TIEScopedAccess readOnly(*this, iedRead);
  fFull = true;
  for (int y = 0; y < fHeight && fFull; ++y) {
    const std::uint8_t* p = GetScanLine(y);
    for (std::size_t i = 0; i < bytes; ++i) {
      if (p[i] != 255) {
        fFull = false;
        break;
      }
    }
  }
  return fFull;
}

// ---------------------------------------------------------------------------
// Alpha channel

TIEBitmap* TIEBitmap::AlphaChannel() {
  // The alpha is created at the current size and location. An alpha bitmap itself returns null.
  if (!fAlphaChannel && !fIsAlpha) fAlphaChannel = CreateAsAlphaChannel(fWidth, fHeight, fLocation);
  return fAlphaChannel.get();
}

bool TIEBitmap::HasAlphaChannel(bool Validate) {
  // An alpha that is 255 everywhere is discarded, and the result is then false.
  if (Validate && fAlphaChannel && fAlphaChannel->SyncFull()) fAlphaChannel.reset();
  return fAlphaChannel != nullptr;
}

void TIEBitmap::ReplaceAlphaChannel(std::unique_ptr<TIEBitmap> Value) {
  fAlphaChannel = std::move(Value);
  // Marking it as alpha keeps it from growing its own alpha channel.
  if (fAlphaChannel) fAlphaChannel->fIsAlpha = true;
  Changed();
}

std::unique_ptr<TIEBitmap> TIEBitmap::DetachAlphaChannel(bool CreateIfNotExists) {
  if (CreateIfNotExists) (void)AlphaChannel();
  // Ownership moves to the caller, and the bitmap is then without alpha.
  return std::move(fAlphaChannel);
}

// ---------------------------------------------------------------------------
// Palette

TRGB TIEBitmap::GetPalette(int Index) const {
  // An index outside the palette reads as a default TRGB, and SetPalette ignores it.
  if (Index < 0 || Index >= static_cast<int>(fRGBPalette.size())) return TRGB{};
  return fRGBPalette[static_cast<std::size_t>(Index)];
}

void TIEBitmap::SetPalette(int Index, TRGB Value) {
  if (Index < 0 || Index >= static_cast<int>(fRGBPalette.size())) return;
  fRGBPalette[static_cast<std::size_t>(Index)] = Value;
  // The wrapped TBitmap's colour table is kept in step, as a blue, green, red quad with 0 in the
  // last byte.
  if (fBitmap && static_cast<std::size_t>(Index) < fBitmap->ColorTable().size()) {
    fBitmap->ColorTable()[static_cast<std::size_t>(Index)] = TRGBQuad{Value.b, Value.g, Value.r, 0};
  }
  Changed();
}

void TIEBitmap::CopyPaletteTo(TIEBaseBitmap& Dest) const {
  auto* d = dynamic_cast<TIEBitmap*>(&Dest);
  // Only TIEBitmap destinations are supported; copying to itself does nothing.
  if (d == nullptr || d == this) return;
  d->fRGBPalette = fRGBPalette;
  d->fPaletteUsed = fPaletteUsed;
  if (d->fLocation == ieTBitmap) d->SyncVclPalette();
}

// ---------------------------------------------------------------------------
// Change tracking and parameters

void TIEBitmap::Changed() {
  fModified = true;
  if (OnChanged) OnChanged(this);
}

// Setting true notifies through Changed; clearing it calls nothing.
void TIEBitmap::SetModified(bool Value) {
  if (Value) {
    Changed();
  } else {
    fModified = false;
  }
}

// Disabling destroys the parameters. Enabling creates them once and keeps existing ones.
void TIEBitmap::SetParamsEnabled(bool Value) {
  if (!Value) {
    fIOParams.reset();
    return;
  }
  if (fIOParams) return;
  fIOParams = std::make_unique<TIOParams>(this);
}

TIOParams& TIEBitmap::Params() {
  // Creates the parameters on first use, so the reference is always to a live object.
  SetParamsEnabled(true);
  return *fIOParams;
}

}  // namespace ie
