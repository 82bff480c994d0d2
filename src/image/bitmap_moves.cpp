// Moving a picture between storages and bitmaps, copying, and the DIB bridge.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include <imaging/image/bitmap.h>
#include <imaging/image/file_buffer.h>
#include <imaging/image/params.h>
#include "image/detail/bitmap_env.h"

namespace ie {

namespace {

// 8-bit palette, 8-bit grey and 16-bit grey all map to an 8-bit DIB, 32-bit RGB to a 32-bit one,
// every other format to 24 bits.
TPixelFormat DibFormatOf(TIEPixelFormat Format) {
  switch (Format) {
    case ie1g:
      return pf1bit;
    case ie8p:
    case ie8g:
    case ie16g:
      return pf8bit;
    case ie32RGB:
      return pf32bit;
    default:
      return pf24bit;
  }
}

// The format a DIB holds for a picture of Format: the same where it can,
// the nearest it can otherwise.
TIEPixelFormat DibHoldable(TIEPixelFormat Format) {
  switch (Format) {
    case ie1g:
    case ie8p:
    case ie8g:
    case ie24RGB:
    case ie32RGB:
      return Format;
    case ie16g:
    case ie32f:
      return ie8g;
    default:
      return ie24RGB;
  }
}

// True when entry i is (i, i, i) for every entry; an empty table also counts as a grey ramp.
bool IsGreyRamp(std::span<const TRGBQuad> Table) {
  for (std::size_t i = 0; i < Table.size(); ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    if (Table[i].rgbRed != v || Table[i].rgbGreen != v || Table[i].rgbBlue != v) return false;
  }
  return true;
}

void SetGreyTable(TBitmap& Bitmap) {
  auto table = Bitmap.ColorTable();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto v = static_cast<std::uint8_t>(i);
    // All three colour components are equal, so their order in the quad does not matter; the
    // reserved byte is 0.
    table[i] = TRGBQuad{v, v, v, 0};
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The DIB location

bool TIEBitmap::AllocateTBitmap() {
  const std::int64_t total = iebitmap::TotalPhysicalMemoryBytes();
  // Refuses a picture whose rows would not fit in physical memory; a non-positive total means the
  // size is unknown and nothing is checked.
  if (total > 0 && fRowLen * fHeight > total) return false;
  if (!fBitmap) fBitmap = std::make_unique<TBitmap>();
  try {
    fBitmap->SetSize(1, 1);
    fBitmap->SetPixelFormat(pfDevice);
    // Formats with no DIB layout throw here and the catch below turns that into false; 16-bit grey
    // is stored as 8-bit grey instead.
    switch (fPixelFormat) {
      case ie32f:
        throw EIEException("ie32f pixel format not allowed when IEBitmap.Location=ieTBitmap");
      case ieCMYK:
        throw EIEException("ieCMYK pixel format not allowed when IEBitmap.Location=ieTBitmap");
      case ie48RGB:
        throw EIEException("ieRGB48 pixel format not allowed when IEBitmap.Location=ieTBitmap");
      case ieCIELab:
        throw EIEException("ieCIELab pixel format not allowed when IEBitmap.Location=ieTBitmap");
      case ie16g:
        ResetGeometry(ie8g);
        break;
      default:
        break;
    }
    fBitmap->SetPixelFormat(DibFormatOf(fPixelFormat));
    fBitmap->SetSize(fWidth, fHeight);
    // An 8-bit grey DIB needs the grey ramp table, a palette DIB the picture's palette.
    if (fPixelFormat == ie8g) SetGreyTable(*fBitmap);
    if (fPixelFormat == ie8p) SyncVclPalette();
    BuildScanlineTable();
  } catch (const std::exception&) {
    // A DIB left at 1 x 1 would be taken for the picture by UpdateFromTBitmap.
    if (!fEncapsulatedFromTBitmap) fBitmap.reset();
    fBitmapScanlines.clear();
    return false;
  }
  return true;
}

// A memory block already has the layout of a DIB (bottom row first, storage
// row s at Memory + (Height - 1 - s) * Rowlen); when its rows are also padded
// to 4 bytes the DIB takes the block over instead of copying it.
bool TIEBitmap::AdoptBlockIntoDib(TIEBitmap& Source) {
  const TIEPixelFormat format = Source.fPixelFormat;
  // Adoption needs one unfragmented, owned memory block in a format a DIB holds as it is, with
  // rows already padded to 32 bits: a 10-pixel 24-bit row needs 30 bytes and a DIB pads it to 32,
  // so fRowLen must be 32.
  if (Source.fLocation != ieMemory || Source.fFragmentsCount != 0 || Source.fRealMemory == nullptr ||
      Source.fEncapsulatedFromMemory || Source.fIsVirtual || DibHoldable(format) != format ||
      format == ieNull || Source.fRowLen != RowLength(Source.fWidth, Source.fBitCount, 32)) {
    return false;
  }
  const std::int64_t total = iebitmap::TotalPhysicalMemoryBytes();
  if (total > 0 && Source.fRowLen * Source.fHeight > total) return false;
  auto dib = std::make_unique<TBitmap>();
  void* real = Source.fRealMemory;
  const TIEMemoryAllocator allocator = Source.fRealMemoryAllocator;
  try {
    // The DIB uses fMemory as its bits, and the release callback frees the owning block through
    // the allocator that made it once the DIB is done with it.
    dib->AdoptBits(Source.fWidth, Source.fHeight, DibFormatOf(format), Source.fMemory,
                   [real, allocator] { iebitmap::ReleasePixelBlock(real, allocator); });
  } catch (const std::exception&) {
    // On failure the source still owns its block and the caller copies instead.
    return false;
  }
  // The source gives up the block so that freeing it later does not release the DIB's bits a
  // second time.
  Source.fRealMemory = nullptr;
  Source.fMemory = nullptr;
  fFullReallocate = false;
  fBitmap = std::move(dib);
  fWidth = Source.fWidth;
  fHeight = Source.fHeight;
  fBitAlignment = Source.fBitAlignment;
  ResetGeometry(format);
  if (format == ie8g) SetGreyTable(*fBitmap);
  // The palette is kept at the full 256 entries an 8-bit DIB has.
  if (format == ie8p) fRGBPalette.resize(256);
  BuildScanlineTable();
  return true;
}

void TIEBitmap::BuildScanlineTable() {
  fBitmapScanlines.clear();
  if (!fBitmap) return;
  const int h = fBitmap->Height();
  fBitmapScanlines.reserve(static_cast<std::size_t>(h));
  // One pointer per DIB row is cached for row access.
  for (int i = 0; i < h; ++i) fBitmapScanlines.push_back(fBitmap->ScanLine(i));
  // Row h - 1 of a bottom-up DIB is the lowest address, so fMemory is the start of the block; an
  // empty DIB leaves it null.
  fMemory = h > 0 ? fBitmap->ScanLine(h - 1) : nullptr;
}

void TIEBitmap::SyncVclPalette() {
  if (!fBitmap || fPixelFormat != ie8p) return;
  auto table = fBitmap->ColorTable();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const TRGB c = i < fRGBPalette.size() ? fRGBPalette[i] : TRGB{};
    // The DIB table stores blue, green, red, reserved; entries past the palette become zero.
    table[i] = TRGBQuad{c.b, c.g, c.r, 0};
  }
}

// Re-derives format, size and row pointers from the DIB after it has been changed through the DIB
// itself.
void TIEBitmap::UpdateFromTBitmap() {
  if (!fBitmap || fIsVirtual) return;
  // A device-dependent DIB is turned into 24-bit first so its rows have a known layout.
  if (fBitmap->PixelFormat() == pfDevice) fBitmap->SetPixelFormat(pf24bit);
  TIEPixelFormat format = ie24RGB;
  switch (fBitmap->PixelFormat()) {
    case pf1bit:
      format = ie1g;
      break;
    case pf8bit:
      // An 8-bit DIB is grey when this is an alpha channel or its table is a grey ramp, and
      // palette otherwise.
      format = fIsAlpha || IsGreyRamp(fBitmap->ColorTable()) ? ie8g : ie8p;
      break;
    case pf32bit:
      format = ie32RGB;
      break;
    default:
      break;
  }
  if (fBitmap->Width() != fWidth || fBitmap->Height() != fHeight || format != fPixelFormat) {
    fWidth = fBitmap->Width();
    fHeight = fBitmap->Height();
    ResetGeometry(format);
    if (format == ie8p) fRGBPalette.resize(256);
    // A channel of another size is reallocated as 8-bit grey at the new size; its result is
    // ignored.
    if (fAlphaChannel && (fAlphaChannel->fWidth != fWidth || fAlphaChannel->fHeight != fHeight)) {
      (void)fAlphaChannel->Allocate(fWidth, fHeight, ie8g);
    }
    BuildScanlineTable();
  }
  // The DIB may have moved its bits even when size and format are unchanged, so a stale first-row
  // pointer forces a rebuild.
  if (fHeight > 0 && !fBitmapScanlines.empty() && fBitmap->ScanLine(0) != fBitmapScanlines[0]) {
    BuildScanlineTable();
  }
  if (fPixelFormat == ie8p) {
    const auto table = fBitmap->ColorTable();
    fRGBPalette.resize(256);
    for (std::size_t i = 0; i < table.size() && i < fRGBPalette.size(); ++i) {
      // The table is read back into the palette with its components in red, green, blue order.
      fRGBPalette[i] = TRGB{table[i].rgbBlue, table[i].rgbGreen, table[i].rgbRed};
    }
  }
}

TCanvas* TIEBitmap::Canvas() {
  if (fLocation == ieMemory || fLocation == ieFile) {
    // A picture without a format gets 24-bit RGB before moving into a DIB.
    if (fPixelFormat == ieNull) SetPixelFormat(ie24RGB);
    SetLocation(ieTBitmap);
    if (!fBitmap) fBitmap = std::make_unique<TBitmap>();
  }
  AdjustCanvasOrientation();
  // Null when no DIB could be made.
  return fBitmap ? &fBitmap->Canvas() : nullptr;
}

TBitmap* TIEBitmap::VclBitmap() {
  SetLocation(ieTBitmap);
  AdjustCanvasOrientation();
  if (!fBitmap) fBitmap = std::make_unique<TBitmap>();
  return fBitmap.get();
}

void TIEBitmap::AdjustCanvasOrientation() {
  if (!fBitmap) return;
  TCanvas& canvas = fBitmap->Canvas();
  if (fOrigin == ieboTOPLEFT) {
    canvas.SetGraphicsMode(gmAdvanced);
    // The transform maps y to fHeight - 1 - y: with a height of 100, canvas row 0 draws on DIB row
    // 99, matching the top-left origin.
    canvas.SetWorldTransform(TXForm{1, 0, 0, -1, 0, static_cast<float>(fHeight - 1)});
    Changed();
  } else if (canvas.GraphicsMode() == gmAdvanced) {
    canvas.ResetWorldTransform();
    Changed();
  }
}

// ---------------------------------------------------------------------------
// Moves

void TIEBitmap::SwitchTo(TIEBitmap& Target) {
  if (&Target == this) return;
  // Target's picture is freed first, then receives storage, size, format, palette, alpha channel,
  // change handler and flags.
  Target.FreeImage(true);
  Target.fRGBPalette = std::move(fRGBPalette);
  Target.fPaletteUsed = fPaletteUsed;
  Target.fAlphaChannel = std::move(fAlphaChannel);
  // This bitmap is left empty: no size, ieNull format, bottom-left origin and a fresh file buffer,
  // but it keeps its location, alignment and allocators, and settings not listed here such as the
  // dither method stay untouched.
  Target.fMemory = std::exchange(fMemory, nullptr);
  Target.fRealMemory = std::exchange(fRealMemory, nullptr);
  Target.fRealMemoryAllocator = fRealMemoryAllocator;
  Target.fRealMemorySize = std::exchange(fRealMemorySize, 0);
  Target.fBitmap = std::move(fBitmap);
  Target.fIECanvas = std::move(fIECanvas);
  Target.fBitmapScanlines = std::move(fBitmapScanlines);
  Target.fScanlinesToUnMapPtr = std::move(fScanlinesToUnMapPtr);
  Target.fScanlinesToUnMapRow = std::move(fScanlinesToUnMapRow);
  Target.fWorkingMap = std::exchange(fWorkingMap, nullptr);
  Target.fMemMap = std::exchange(fMemMap, std::make_unique<TIEFileBuffer>());
  Target.fWidth = std::exchange(fWidth, 0);
  Target.fHeight = std::exchange(fHeight, 0);
  Target.fBitCount = std::exchange(fBitCount, 0);
  Target.fChannelCount = std::exchange(fChannelCount, 0);
  Target.fRowLen = std::exchange(fRowLen, 0);
  Target.fPixelFormat = std::exchange(fPixelFormat, ieNull);
  Target.fLocation = fLocation;
  Target.fOrigin = std::exchange(fOrigin, ieboBOTTOMLEFT);
  Target.fBitAlignment = fBitAlignment;
  Target.fMemoryAllocator = fMemoryAllocator;
  Target.fFragmentsCount = std::exchange(fFragmentsCount, 0);
  Target.fRowsPerFragment = std::exchange(fRowsPerFragment, 0);
  Target.fFragmentSize = std::exchange(fFragmentSize, 0);
  Target.fFragments = std::move(fFragments);
  Target.fFull = std::exchange(fFull, false);
  Target.fEncapsulatedFromTBitmap = std::exchange(fEncapsulatedFromTBitmap, false);
  Target.fEncapsulatedFromMemory = std::exchange(fEncapsulatedFromMemory, false);
  Target.OnChanged = std::exchange(OnChanged, nullptr);
  Target.fModified = std::exchange(fModified, false);
  // The moved-from containers are cleared so this bitmap is left with definitely empty lists.
  fRGBPalette.clear();
  fBitmapScanlines.clear();
  fScanlinesToUnMapPtr.clear();
  fScanlinesToUnMapRow.clear();
  fFullReallocate = true;
}

void TIEBitmap::SetLocation(TIELocation Value) {
  // Virtual bitmaps never change location.
  if (Value == fLocation || fIsVirtual) return;
  fFullReallocate = true;
  TIEBitmap t;
  SwitchTo(t);
  fLocation = Value;
  // The origin belongs to the picture and comes back from t.
  fOrigin = t.fOrigin;
  const bool adopted = Value == ieTBitmap && AdoptBlockIntoDib(t);
  if (!adopted) {
    (void)Allocate(t.fWidth, t.fHeight, t.fPixelFormat);
    // Value differs from t's location on entry, so equality here means Allocate placed the storage
    // elsewhere; the old storage is then moved back whole instead of copied.
    if (t.fLocation == fLocation) {
      t.SwitchTo(*this);
      Changed();
      return;
    }
    // Only rows both storages have are copied.
    CopyRowsFrom(t, std::min(fHeight, t.fHeight));
  }
  fRGBPalette = t.fRGBPalette;
  fPaletteUsed = t.fPaletteUsed;
  if (fLocation == ieTBitmap) SyncVclPalette();
  fFull = t.fFull;
  fAlphaChannel = std::move(t.fAlphaChannel);
  // The change handler and the modified flag belong to the picture, not to
  // the old storage: keep them.
  OnChanged = std::move(t.OnChanged);
  fModified = t.fModified;
  AdjustCanvasOrientation();
  Changed();
}

void TIEBitmap::CopyRowsFrom(TIEBitmap& Source, int Rows) {
  const TIEScopedAccess sourceAccess(Source, iedRead);
  const TIEScopedAccess thisAccess(*this, iedWrite);
  // One file-to-file copy when image row i sits at the same storage row in
  // both: bottom-left origins, or equal heights. With the top-left origin
  // image row 0 is the last storage row, so bitmaps of different heights
  // are copied row by row.
  const bool sameRows = fOrigin == Source.fOrigin && (fOrigin == ieboBOTTOMLEFT || fHeight == Source.fHeight);
  // Both file-backed with equal row lengths and matching row positions: one block copy of fRowLen
  // * Rows bytes from offset 0.
  if (fLocation == ieFile && Source.fLocation == ieFile && fRowLen == Source.fRowLen && sameRows) {
    UnmapAllRows();
    Source.UnmapAllRows();
    // The destination's error message is preferred, the source's used when it has none.
    if (!Source.fMemMap->CopyTo(*fMemMap, 0, fRowLen * Rows))
      throw EIEException(!fMemMap->LastError().empty() ? fMemMap->LastError() : Source.fMemMap->LastError());
  } else {
    // Row by row with the shorter row length; when this row is longer, its extra bytes are not
    // written.
    const auto bytes = static_cast<std::size_t>(std::min(fRowLen, Source.fRowLen));
    for (int i = 0; i < Rows; ++i) std::memcpy(GetScanLine(i), Source.GetScanLine(i), bytes);
    UnmapAllRows();
    Source.UnmapAllRows();
  }
}

void TIEBitmap::AssignEx(TIEBaseBitmap* Source, bool AssignParams) {
  if (Source == nullptr) return;
  auto* bitmap = dynamic_cast<TIEBitmap*>(Source);
  // Null is ignored, but a source of another bitmap class throws.
  if (bitmap == nullptr) throw EIEException("Invalid Source");
  AssignEx(*bitmap, AssignParams);
}

// Assign also copies the I/O parameters; AssignImage copies only the picture.
void TIEBitmap::Assign(TIEBaseBitmap* Source) { AssignEx(Source, true); }

void TIEBitmap::AssignImage(TIEBaseBitmap* Source) { AssignEx(Source, false); }

void TIEBitmap::AssignEx(TIEBitmap& Source, bool AssignParams) {
  if (&Source == this) return;
  fFullReallocate = true;
  if (fLocation == ieTBitmap) {
    // Assigning an empty picture to a DIB-backed bitmap leaves it unchanged.
    if (Source.IsEmpty()) return;
    // A DIB holds 1, 8, 24 and 32 bits: other formats are converted to the
    // nearest it holds instead of being copied as raw bytes into a DIB of
    // another layout.
    const TIEPixelFormat format = DibHoldable(Source.PixelFormat());
    FreeIECanvas();
    fAlphaChannel.reset();
    fWidth = Source.fWidth;
    fHeight = Source.fHeight;
    fBitAlignment = Source.fBitAlignment;
    fOrigin = Source.fOrigin;
    fFull = Source.fFull;
    if (!fBitmap) fBitmap = std::make_unique<TBitmap>();
    try {
      fBitmap->SetSize(1, 1);
      fBitmap->SetPixelFormat(DibFormatOf(format));
      fBitmap->SetSize(fWidth, fHeight);
    } catch (const std::exception&) {
      // When the DIB cannot take the size, this bitmap is freed and ends up empty.
      FreeImage(true);
      Changed();
      return;
    }
    if (format == ie8g) SetGreyTable(*fBitmap);
    ResetGeometry(format);
    BuildScanlineTable();
    if (format == ie8p) fRGBPalette.assign(256, TRGB{});
    // Same format: raw rows; a format the DIB cannot hold goes through a conversion into the
    // nearest one.
    if (format == Source.fPixelFormat) {
      CopyRowsFrom(Source, fHeight);
    } else {
      ConvertFrom(Source);
    }
  } else {
    FreeImage(true);
    fWidth = Source.fWidth;
    fHeight = Source.fHeight;
    fPixelFormat = Source.fPixelFormat;
    fFull = Source.fFull;
    fBitAlignment = Source.fBitAlignment;
    fOrigin = Source.fOrigin;
    // Every byte of every row is copied over when the rows are no longer
    // than the source's: a reused block need not be cleared first.
    fOverwritePending = RowLength(fWidth, IEBitsPerPixel(fPixelFormat), fBitAlignment) <= Source.fRowLen;
    // fOverwritePending is set only for this one allocation.
    const bool allocated = AllocateImage();
    fOverwritePending = false;
    if (allocated) {
      CopyRowsFrom(Source, fHeight);
    } else {
      // No storage: the copy is empty rather than a size without rows.
      fWidth = 0;
      fHeight = 0;
      fRowLen = 0;
    }
  }
  if (!fIsAlpha) {
    if (Source.fAlphaChannel) {
      if (!fAlphaChannel) {
        fAlphaChannel = std::make_unique<TIEBitmap>();
        fAlphaChannel->fIsAlpha = true;
        fAlphaChannel->fLocation = fLocation == ieTBitmap ? ieMemory : fLocation;
      }
      fAlphaChannel->AssignEx(*Source.fAlphaChannel, false);
    } else {
      // A source without alpha drops this channel without merging it.
      RemoveAlphaChannel(false);
    }
  }
  CopyAttributesFrom(Source, AssignParams);
  if (fLocation == ieTBitmap) SyncVclPalette();
  Changed();
}

void TIEBitmap::CopyAttributesFrom(TIEBitmap& Source, bool AssignParams) {
  // A converted ie8p copy already has its own palette.
  if (fPixelFormat == Source.fPixelFormat) Source.CopyPaletteTo(*this);
  fDefaultDitherMethod = Source.fDefaultDitherMethod;
  fKept = Source.fKept;
  // Parameters are copied only on request and only when the source has any.
  if (AssignParams && Source.fIOParams) Params().Assign(*Source.fIOParams);
}

void TIEBitmap::AssignEx(TBitmap& Source) {
  TIEPixelFormat format = ie24RGB;
  switch (Source.PixelFormat()) {
    case pf1bit:
      format = ie1g;
      break;
    case pf8bit:
      // Unlike UpdateFromTBitmap, an 8-bit DIB is grey only by its table; a device-dependent DIB
      // is read as 24-bit.
      format = IsGreyRamp(Source.ColorTable()) ? ie8g : ie8p;
      break;
    case pf32bit:
      format = ie32RGB;
      break;
    default:
      break;
  }
  fFullReallocate = true;
  // When storage cannot be allocated the call returns with nothing copied.
  if (!Allocate(Source.Width(), Source.Height(), format)) return;
  if (format == ie8p) {
    const auto table = Source.ColorTable();
    for (std::size_t i = 0; i < table.size() && i < fRGBPalette.size(); ++i) {
      fRGBPalette[i] = TRGB{table[i].rgbBlue, table[i].rgbGreen, table[i].rgbRed};
    }
    if (fLocation == ieTBitmap) SyncVclPalette();
  }
  {
    const TIEScopedAccess writeOnly(*this, iedWrite);
    const auto bytes = static_cast<std::size_t>(std::min(fRowLen, Source.BytesPerScanline()));
    // Rows are copied in the DIB's row order with the shorter of the two row lengths.
    for (int y = 0; y < fHeight; ++y) std::memcpy(GetScanLine(y), Source.ScanLine(y), bytes);
    UnmapAllRows();
  }
  // A DIB brings no alpha, so any channel is dropped without merging.
  RemoveAlphaChannel(false);
  Changed();
}

void TIEBitmap::SaveState() {
  auto saved = std::make_unique<TIEBitmap>();
  // The original storage moves into saved and is then copied back, so this bitmap continues on a
  // copy while saved keeps the original.
  SwitchTo(*saved);
  // The working copy keeps the handler and settings of the picture.
  OnChanged = saved->OnChanged;
  AssignEx(*saved, true);
  // The modified flag is taken from saved after the copy, so the working copy reports what the
  // picture reported before SaveState.
  fModified = saved->fModified;
  fSavedBitmaps.push_back(std::move(saved));
}

void TIEBitmap::RestoreState() {
  // States are restored last saved first; with none saved this does nothing.
  if (fSavedBitmaps.empty()) return;
  std::unique_ptr<TIEBitmap> saved = std::move(fSavedBitmaps.back());
  fSavedBitmaps.pop_back();
  // The current picture is freed and replaced by the saved one, which takes back its handler and
  // flags.
  saved->SwitchTo(*this);
}

// ---------------------------------------------------------------------------
// Format, size, origin and alignment

// The storage moves to Temp; the origin, the change handler and the modified
// flag belong to the picture and stay with this bitmap.
void TIEBitmap::SwitchStorageTo(TIEBitmap& Temp) {
  SwitchTo(Temp);
  fOrigin = Temp.fOrigin;
  OnChanged = std::move(Temp.OnChanged);
  fModified = Temp.fModified;
}

void TIEBitmap::SetPixelFormat(TIEPixelFormat Value) {
  if (Value == fPixelFormat) return;
  // A virtual bitmap only records the new format.
  if (fIsVirtual) {
    fPixelFormat = Value;
    return;
  }
  if (fLocation == ieTBitmap) {
    SetPixelFormatInDib(Value);
    return;
  }
  TIEBitmap t;
  // The old picture moves to t and is converted into newly allocated storage, which also copies
  // t's alpha channel back.
  SwitchStorageTo(t);
  fWidth = t.fWidth;
  fHeight = t.fHeight;
  fPixelFormat = Value;
  if (AllocateImage()) {
    if (t.fPixelFormat != ieNull) CopyAndConvertFormat(t, fDefaultDitherMethod);
  } else {
    // No storage for the new format: empty, not a size without rows.
    fWidth = 0;
    fHeight = 0;
    ResetGeometry(Value);
  }
  // fFullReallocate is cleared after the picture was rebuilt.
  fFullReallocate = false;
  Changed();
}

void TIEBitmap::SetPixelFormatInDib(TIEPixelFormat Value) {
  // A format a DIB cannot hold sends the picture to memory, where SetPixelFormat takes the memory
  // path.
  if (DibHoldable(Value) != Value) {
    // A DIB cannot hold the format: the picture moves to memory first.
    SetLocation(ieMemory);
    SetPixelFormat(Value);
    return;
  }
  // Without pixels only the DIB format, row geometry and table change.
  if (fWidth == 0 || fHeight == 0) {
    if (fBitmap) fBitmap->SetPixelFormat(DibFormatOf(Value));
    ResetGeometry(Value);
    if (fBitmap && Value == ie8g) SetGreyTable(*fBitmap);
    if (Value == ie8p) fRGBPalette.resize(256);
    Changed();
    return;
  }
  TIEBitmap t;
  SwitchStorageTo(t);
  fWidth = t.fWidth;
  fHeight = t.fHeight;
  fPixelFormat = Value;
  // The DIB orientation is set again because the storage is new.
  if (AllocateImage()) {
    CopyAndConvertFormat(t, fDefaultDitherMethod);
    AdjustCanvasOrientation();
  } else {
    fWidth = 0;
    fHeight = 0;
  }
  fFullReallocate = false;
  Changed();
}

void TIEBitmap::SetWidth(int Value) { ResizeKeeping(Value, fHeight); }

void TIEBitmap::SetHeight(int Value) { ResizeKeeping(fWidth, Value); }

void TIEBitmap::ResizeKeeping(int NewWidth, int NewHeight) {
  if (NewWidth == fWidth && NewHeight == fHeight) return;
  // The alpha channel is resized first, with the same rules.
  if (fAlphaChannel) fAlphaChannel->ResizeKeeping(NewWidth, NewHeight);
  // A bottom-left DIB with a non-empty new size is resized in place, without a copy through a
  // temporary bitmap.
  if (fLocation == ieTBitmap && fBitmap && fOrigin == ieboBOTTOMLEFT && NewWidth > 0 && NewHeight > 0) {
    try {
      fBitmap->SetSize(NewWidth, NewHeight);
    } catch (const std::exception&) {
      FreeImage(true);
      Changed();
      return;
    }
    FreeIECanvas();
    fWidth = NewWidth;
    fHeight = NewHeight;
    ResetGeometry(fPixelFormat);
    BuildScanlineTable();
    fFull = false;
    Changed();
    return;
  }
  const bool changingWidth = NewWidth != fWidth;
  // other is the new height when the width changes, the new width otherwise.
  const int other = changingWidth ? NewHeight : NewWidth;
  // Without a format, pixels or a positive other size there is nothing to keep: only the size
  // changes and fresh storage is made.
  if (fPixelFormat == ieNull || other <= 0 || fWidth <= 0 || fHeight <= 0) {
    if (NewWidth <= 0 || NewHeight <= 0) {
      // Nothing left to hold: release the storage, keep the settings.
      auto alpha = std::move(fAlphaChannel);
      FreeImage(false);
      fAlphaChannel = std::move(alpha);
    }
    fWidth = NewWidth;
    fHeight = NewHeight;
    if (fPixelFormat != ieNull && fWidth > 0 && fHeight > 0) {
      fFullReallocate = true;
      (void)Allocate(fWidth, fHeight, fPixelFormat);
    }
    Changed();
    return;
  }
  TIEBitmap t;
  SwitchStorageTo(t);
  // Rows common to both heights are copied; CopyRowsFrom limits each row to the shorter length, so
  // a narrower width cuts the right side.
  if (Allocate(NewWidth, NewHeight, t.fPixelFormat)) {
    CopyRowsFrom(t, std::min(t.fHeight, fHeight));
    fRGBPalette = t.fRGBPalette;
    fPaletteUsed = t.fPaletteUsed;
    if (fLocation == ieTBitmap) SyncVclPalette();
    AdjustCanvasOrientation();
  }
  // The channel moved out with t comes back whether or not allocation succeeded.
  fAlphaChannel = std::move(t.fAlphaChannel);
  fFull = false;
  Changed();
}

void TIEBitmap::FlipRows() {
  const auto bytes = static_cast<std::size_t>(fRowLen);
  std::vector<std::uint8_t> tmp(bytes);
  // Swaps the outermost remaining rows pair by pair; with an odd height the middle row stays.
  for (int top = 0, bottom = fHeight - 1; top < bottom; ++top, --bottom) {
    std::uint8_t* a = GetRow(top);
    std::uint8_t* b = GetRow(bottom);
    std::memcpy(tmp.data(), a, bytes);
    std::memcpy(a, b, bytes);
    std::memcpy(b, tmp.data(), bytes);
    FreeRow(top);
    FreeRow(bottom);
  }
}

void TIEBitmap::SetOrigin(TIEBitmapOrigin Value) {
  if (Value == fOrigin) return;
  // Flipping the storage rows with the origin change keeps the picture itself the same, because
  // top-left puts image row 0 at the last storage row.
  FlipRows();
  fOrigin = Value;
  AdjustCanvasOrientation();
  // The alpha channel follows, so its rows stay matched to the picture.
  if (fAlphaChannel) fAlphaChannel->SetOrigin(Value);
  Changed();
}

void TIEBitmap::SetBitAlignment(int Value) {
  // Only positive multiples of 8 are accepted: 12 throws, 32 passes.
  if (Value <= 0 || Value % 8 != 0) throw EIEException("Invalid bit alignment");
  if (Value == fBitAlignment) return;
  fFullReallocate = true;
  // Only memory storage holding pixels is rebuilt with the new row padding; in other cases only
  // the setting changes.
  if (fLocation == ieMemory && fWidth > 0 && fHeight > 0) {
    TIEBitmap t;
    SwitchStorageTo(t);
    fBitAlignment = Value;
    if (Allocate(t.fWidth, t.fHeight, t.fPixelFormat)) {
      CopyRowsFrom(t, fHeight);
      fRGBPalette = t.fRGBPalette;
      fPaletteUsed = t.fPaletteUsed;
      fFull = t.fFull;
    }
    fAlphaChannel = std::move(t.fAlphaChannel);
  } else {
    fBitAlignment = Value;
  }
  Changed();
}

}  // namespace ie
