// The raster image of the image machinery: TIEBitmap, its pixel formats,
// its storage (one memory block, fragments, a temporary file or a DIB), row
// access, fills, the alpha channel, moves between storages and copies.
//
// Rows: image row 0 is the top row of the picture in every storage. Readers
// reach pixels only through ScanLine/GetRow; a row address stays valid until
// the storage changes (see ScanLine for the file location's stricter rule).
//
// Storage that cannot be had is never an exception: Allocate returns false
// and leaves the bitmap empty (Width and Height 0). Misuse raises EIEException.
//
// Threads: a TIEBitmap has no lock and belongs to one thread at a time.
//
// Pixel conversions (CopyAndConvertFormat, writing PixelFormat). Every
// conversion reads the source pixel as red, green, blue with 16 bits per
// channel (8-bit values v become v * 257) and writes the target from that:
//  - from ie1g: a set bit is white (65535), a clear bit black; into ie8p the
//    indexes 1 and 0 with palette entry 0 black and entry 1 white.
//  - from ie8p: the palette colour; from ie8g and ie16g: r = g = b = grey.
//  - from ie32f: the value clamped to 0..1 times 65535, rounded.
//  - from ieCMYK (inks stored inverted, 255 = no ink): red = C' * K' / 255,
//    green = M' * K' / 255, blue = Y' * K' / 255, rounded.
//  - from ieCIELab: the inverse of the D65 sRGB formula used by the global
//    conversion function (L byte / 2.55, a and b signed).
//  - from ie32RGB: blue, green, red; the fourth byte is ignored.
//  - to ie8g from colour: (R * RedToGrayCoef + G * GreenToGrayCoef +
//    B * BlueToGrayCoef) div 100 on the 8-bit channels, global coefficients;
//    from grey sources the grey level itself (high byte of 16-bit values).
//  - to ie16g: the same weights on 16-bit channels; grey sources unchanged.
//  - to ie1g, by the dither method (the source's DefaultDitherMethod, or the
//    bitmap's own when its PixelFormat is written), on the 8-bit grey level
//    g (as for ie8g): ieThreshold (the default) sets the bit for g >= 128;
//    ieOrdered compares g with the 8 x 8 Bayer matrix (the bit is set when
//    128 * g > (2 * m + 1) * 255, m = 0..63 the matrix cell), so a flat level
//    g sets g * 64 / 255 (rounded) of every 64 cells; ieDithering diffuses the
//    error of each pixel Floyd-Steinberg style (7/16 right, 3/16, 5/16 and
//    1/16 to the row below; rows left to right). Black stays black and white
//    white under every method.
//  - to ie8p: an exact palette, in order of first appearance, when the
//    picture has at most 256 colours; otherwise the fixed 3-3-2 palette
//    (8 reds x 8 greens x 4 blues) with the nearest entry.
//  - to ie32f: the grey level (as for ie16g) / 65535.
//  - to ieCMYK: K' = max(R, G, B) on 8-bit channels; C' = R * 255 / K',
//    M' = G * 255 / K', Y' = B * 255 / K' rounded; all 255 when K' = 0.
//  - to ie48RGB: the 16-bit channels; to ie24RGB and ie32RGB: their high
//    bytes (the fourth byte of ie32RGB becomes 0).
//  - to ieCIELab: the D65 sRGB formula of the global conversion function.
// Lossless round trips (A -> B -> A gives A's colours back): ie1g through
// every format; ie8g through ie8p, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB and
// ie32RGB; ie8p through ie24RGB, ieCMYK, ie48RGB and ie32RGB (the palette is
// rebuilt, so indexes may differ); ie16g through ie48RGB and ie32f; ie24RGB
// and ie32RGB through each other, ieCMYK and ie48RGB.
//
// Choices where the behaviour is open or the obvious reading loses data:
//  - AssignEx into a DIB-located bitmap converts a source the DIB cannot hold
//    (ie16g, ie32f to ie8g; ieCMYK, ie48RGB, ieCIELab to ie24RGB) instead of
//    copying raw rows of another layout.
//  - Writing PixelFormat on a DIB-located bitmap converts any pair the DIB
//    holds; for a format it cannot hold the picture moves to memory first.
//  - A copy or a format change that cannot get storage leaves the bitmap
//    empty (Width and Height 0), never a size without rows.
//  - Moving a memory block whose rows are padded to 4 bytes into the DIB
//    location hands the block to the DIB without copying.
//  - Freed pixel blocks of 1 MiB or more go to a process-wide pool (see
//    AllocPooledBlock) for the next bitmaps of about that size. A new
//    bitmap's pixels are 0 all the same (a reused block is cleared), except
//    after AllocateForOverwrite, whose caller writes every row at once.
//  - The DIB location holds rows padded to 4 bytes whatever BitAlignment
//    says: there Rowlen is always the 32-bit-aligned row length, and
//    BitAlignment takes effect again when the picture leaves the DIB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <imaging/core/types.h>
#include <imaging/image/dib.h>

namespace ie {

class TIEFileBuffer;
class TIOParams;
class TIEBitmap;
class TIECanvas;

/// Where the pixels of a bitmap live.
enum TIELocation : int { ieMemory, ieFile, ieTBitmap };
/// How memory blocks are obtained: the heap, zero-filled system blocks, or
/// by size (under 1 MiB from the heap).
enum TIEMemoryAllocator : int { iemaVCL, iemaSystem, iemaAuto };
/// Which end of the storage holds image row 0.
enum TIEBitmapOrigin : int { ieboBOTTOMLEFT, ieboTOPLEFT };
enum TIEDitherMethod : int { ieOrdered, ieThreshold, ieDithering };

using TIEArrayOfTRGB = std::vector<TRGB>;
using TIEArrayOfPointer = std::vector<std::uint8_t*>;

/// Bits per pixel of a format (ieNull 0, ie1g 1 ... ie48RGB 48).
int IEBitsPerPixel(TIEPixelFormat Format);
/// Channels per pixel of a format.
int IEChannelsPerPixel(TIEPixelFormat Format);
/// Bytes per row of Width pixels of BitCount bits, each row padded to a
/// multiple of Alignment bits (32: a multiple of 4 bytes).
std::int64_t RowLength(std::int64_t Width, int BitCount, int Alignment = 32);

/// The allocation steps of a bitmap's storage, replaceable per thread so
/// tests can make each step fail. A replacement either refuses (nullptr,
/// false) or forwards to the default: what it returns is freed the default way.
struct TIEBitmapAllocators {
  /// One pixel block of Size bytes for the allocator kind; nullptr when refused.
  std::function<void*(TIEMemoryAllocator Allocator, std::uint64_t Size)> Block;
  /// One zero-filled fragment of Size bytes; nullptr when refused.
  std::function<void*(std::uint64_t Size)> Fragment;
  /// Creates the temporary file of Size bytes for the file location.
  std::function<bool(TIEFileBuffer& Buffer, std::int64_t Size)> File;
  /// The built-in steps.
  static const TIEBitmapAllocators& Default();
};

/// Installs Allocators for the calling thread while it lives.
class TIEScopedBitmapAllocators {
 public:
  explicit TIEScopedBitmapAllocators(TIEBitmapAllocators Allocators);
  ~TIEScopedBitmapAllocators();
  TIEScopedBitmapAllocators(const TIEScopedBitmapAllocators&) = delete;
  TIEScopedBitmapAllocators& operator=(const TIEScopedBitmapAllocators&) = delete;

 private:
  TIEBitmapAllocators fAllocators;
  const TIEBitmapAllocators* fPrevious;
};

/// The abstract bitmap: row access, geometry, palette and allocation.
class TIEBaseBitmap {
 public:
  TIEBaseBitmap() = default;
  virtual ~TIEBaseBitmap() = default;
  TIEBaseBitmap(const TIEBaseBitmap&) = delete;
  TIEBaseBitmap& operator=(const TIEBaseBitmap&) = delete;

  /// Access mode used when rows of a file-located bitmap are mapped: with
  /// iedRead a row is read from the file, with iedWrite written back when
  /// unmapped. Readers set iedRead for the duration of a read-only pass,
  /// through TIEScopedAccess so that an error cannot leave the mode changed.
  TIEDataAccess Access() const { return fAccess; }
  void SetAccess(TIEDataAccess Value) { fAccess = Value; }

  /// Address of image row Row (0 = top). No range check (debug builds assert).
  virtual std::uint8_t* GetScanLine(int Row) = 0;
  std::uint8_t* ScanLine(int Row) { return GetScanLine(Row); }
  virtual int BitCount() const = 0;
  virtual int Height() const = 0;
  virtual int Width() const = 0;
  virtual void SetWidth(int Value) = 0;
  virtual void SetHeight(int Value) = 0;
  virtual TIEPixelFormat PixelFormat() const = 0;
  /// Bytes per row (the low 32 bits of the 64-bit row length).
  virtual int Rowlen() const = 0;
  virtual TRGB* GetPaletteBuffer() = 0;
  /// Palette entry Index; black when out of range.
  virtual TRGB GetPalette(int Index) const = 0;
  /// Writes a palette entry; ignored out of range.
  virtual void SetPalette(int Index, TRGB Value) = 0;
  virtual int GetPaletteLen() const = 0;
  virtual int GetPaletteUsed() const = 0;
  virtual void SetPaletteUsed(int Value) = 0;
  [[nodiscard]] virtual bool Allocate(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat) = 0;
  /// ie24RGB filled with FillColor; clNone or Alpha < 255 make an alpha channel.
  [[nodiscard]] virtual bool Allocate(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha = 255) = 0;
  virtual void Assign(TIEBaseBitmap* Source) = 0;
  virtual void AssignImage(TIEBaseBitmap* Source) = 0;
  virtual void CopyPaletteTo(TIEBaseBitmap& Dest) const = 0;
  /// The alpha channel, created (all 255) when missing.
  virtual TIEBitmap* AlphaChannel() = 0;
  /// The alpha channel or nullptr; never creates one.
  virtual TIEBitmap* AlphaChannelOpt() const = 0;
  /// Address of pixel Col of row Row: ScanLine(Row) + Col * (BitCount / 8).
  virtual std::uint8_t* GetSegment(int Row, int Col, int Width) = 0;
  /// Like ScanLine; in the file location the row stays mapped until FreeRow.
  virtual std::uint8_t* GetRow(int Row) = 0;
  virtual void FreeRow(int Row) = 0;

 protected:
  TIEDataAccess fAccess = iedReadWrite;
};

/// Sets a bitmap's access mode for the guard's lifetime and puts the previous
/// mode back when the guard goes, also when an exception passes (a row of a
/// file-located bitmap that cannot be written back raises in mid-pass). The
/// one way the toolkit changes a mode for a while; the bitmap must outlive
/// the guard.
class TIEScopedAccess {
 public:
  TIEScopedAccess(TIEBaseBitmap& Bitmap, TIEDataAccess Access) noexcept
      : fBitmap(Bitmap), fSaved(Bitmap.Access()) {
    Bitmap.SetAccess(Access);
  }
  ~TIEScopedAccess() { fBitmap.SetAccess(fSaved); }
  TIEScopedAccess(const TIEScopedAccess&) = delete;
  TIEScopedAccess& operator=(const TIEScopedAccess&) = delete;

 private:
  TIEBaseBitmap& fBitmap;
  TIEDataAccess fSaved;
};

/// The raster image. Not copyable by value: copy with Assign.
class TIEBitmap : public TIEBaseBitmap {
 public:
  /// An empty bitmap; the file threshold is fixed here from the global settings.
  TIEBitmap();
  /// Allocate(ImageWidth, ImageHeight, ImagePixelFormat); Modified false. Empty when storage fails.
  TIEBitmap(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat);
  /// Allocate(ImageWidth, ImageHeight, FillColor, Alpha); Modified false. Empty when storage fails.
  TIEBitmap(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha = 255);
  /// A copy of Image (Assign); Modified false.
  explicit TIEBitmap(TIEBitmap& Image);
  TIEBitmap(TIEBitmap&&) = delete;
  ~TIEBitmap() override;

  /// An ie8g bitmap filled with 255, marked IsAlpha; ieTBitmap becomes ieMemory.
  static std::unique_ptr<TIEBitmap> CreateAsAlphaChannel(int ImageWidth, int ImageHeight,
                                                         TIELocation ImageLocation);

  // --- geometry (in the ieTBitmap location these follow the DIB first) ---
  int Width() const override;
  int Height() const override;
  TIEPixelFormat PixelFormat() const override;
  int BitCount() const override;
  int ChannelCount() const;
  int Rowlen() const override;
  /// The full 64-bit row length.
  std::int64_t RowLen64() const { return fRowLen; }
  /// Width or Height 0, or both Rowlen and BitCount 0.
  bool IsEmpty() const;

  // --- storage ---
  [[nodiscard]] bool Allocate(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat) override;
  [[nodiscard]] bool Allocate(int ImageWidth, int ImageHeight, TColor FillColor, int Alpha = 255) override;
  /// Allocate for a caller that writes every byte of every row right after
  /// (a copy, a fill): a memory block reused from the block pool is then not
  /// cleared first. Every other allocation gives zero-filled large blocks.
  [[nodiscard]] bool AllocateForOverwrite(int ImageWidth, int ImageHeight, TIEPixelFormat ImagePixelFormat);
  /// Releases the storage (and the alpha channel when FreeAlpha); keeps format,
  /// location, origin, alignment and allocator.
  void FreeImage(bool FreeAlpha);
  /// Width := 0 and Height := 0.
  void Clear();
  TIELocation Location() const { return fLocation; }
  /// Moves the picture to another storage (the size rule may keep it in
  /// memory or in a file). A DIB that cannot hold the format or size leaves
  /// the bitmap empty with the requested location.
  void SetLocation(TIELocation Value);
  TIEMemoryAllocator MemoryAllocator() const { return fMemoryAllocator; }
  /// Frees the image, then stores the allocator.
  void SetMemoryAllocator(TIEMemoryAllocator Value);
  /// Images larger than this many bytes go to the file location.
  std::int64_t MinFileSize() const { return fMinFileSize; }
  void SetMinFileSize(std::int64_t Value) { fMinFileSize = Value; }
  int FragmentsCount() const { return fFragmentsCount; }
  int RowsPerFragment() const { return fRowsPerFragment; }
  /// Start of the pixel memory: the aligned block, or the DIB's bottom row.
  std::uint8_t* Memory() const { return fMemory; }
  /// Row addresses of the DIB (ieTBitmap), one per storage row.
  const TIEArrayOfPointer& TBitmapScanlines() const { return fBitmapScanlines; }

  // --- rows ---
  /// Address of image row Row. In the file location the returned buffer is
  /// valid only until the next ScanLine/GetRow call on this bitmap; what was
  /// written into it reaches the file when it is unmapped.
  std::uint8_t* GetScanLine(int Row) override;
  std::uint8_t* GetSegment(int Row, int Col, int Width) override;
  std::uint8_t* GetRow(int Row) override;
  void FreeRow(int Row) override;
  /// Unmaps the working row and every row of GetRow (file location).
  /// Throws EIEException (naming the file and the system's reason) when a
  /// row could not be written back; ScanLine, GetRow and FreeRow do the
  /// same for the row they unmap.
  void UnmapAllRows();

  // --- pixels ---
  bool Pixels_ie1g(int x, int y);
  void SetPixels_ie1g(int x, int y, bool Value);
  std::uint8_t Pixels_ie8(int x, int y);
  void SetPixels_ie8(int x, int y, std::uint8_t Value);
  std::uint16_t Pixels_ie16g(int x, int y);
  void SetPixels_ie16g(int x, int y, std::uint16_t Value);
  TRGB Pixels_ie24RGB(int x, int y);
  void SetPixels_ie24RGB(int x, int y, TRGB Value);
  TRGBA Pixels_ie32RGB(int x, int y);
  void SetPixels_ie32RGB(int x, int y, TRGBA Value);
  float Pixels_ie32f(int x, int y);
  void SetPixels_ie32f(int x, int y, float Value);
  TCMYK Pixels_ieCMYK(int x, int y);
  void SetPixels_ieCMYK(int x, int y, TCMYK Value);
  TCIELab Pixels_ieCIELab(int x, int y);
  void SetPixels_ieCIELab(int x, int y, TCIELab Value);
  TRGB48 Pixels_ie48RGB(int x, int y);
  void SetPixels_ie48RGB(int x, int y, TRGB48 Value);
  TRGB* PPixels_ie24RGB(int x, int y);
  TRGBA* PPixels_ie32RGB(int x, int y);
  TRGB48* PPixels_ie48RGB(int x, int y);
  /// Any format read as red, green, blue (8 bits per channel).
  TRGB Pixels(int x, int y);
  /// Writes a colour (0x00BBGGRR), converted to the pixel format.
  void SetPixels(int x, int y, TColor Value);
  /// The alpha value at (x, y); reading or writing creates the channel.
  std::uint8_t Alpha(int x, int y);
  void SetAlpha(int x, int y, std::uint8_t Value);

  /// Fills every pixel with Value: ie1g 0/non-0; ie8p/ie8g the low byte;
  /// ie16g the low 16 bits; ie32f Value; other formats Value as a TColor
  /// (ie32RGB's fourth byte from bits 24-31). Row padding: all bytes for
  /// ie1g/ie8p/ie8g, 0 for the other formats. Sets Full.
  void Fill(double Value);
  /// True when every byte of every row's pixels is 255; stores it in Full.
  bool SyncFull();
  bool Full() const { return fFull; }
  void SetFull(bool Value) { fFull = Value; }

  // --- alpha channel ---
  TIEBitmap* AlphaChannel() override;
  TIEBitmap* AlphaChannelOpt() const override { return fAlphaChannel.get(); }
  /// Whether an alpha channel exists; with Validate, an all-255 one is freed first.
  bool HasAlphaChannel(bool Validate = false);
  /// Frees the alpha channel; with Merge the picture is first blended over
  /// BackgroundColor.
  void RemoveAlphaChannel(bool Merge = false, TColor BackgroundColor = clWhite);
  /// Takes Value as the new alpha channel (marked IsAlpha).
  void ReplaceAlphaChannel(std::unique_ptr<TIEBitmap> Value);
  /// Hands the alpha channel to the caller (creating it first if asked).
  std::unique_ptr<TIEBitmap> DetachAlphaChannel(bool CreateIfNotExists);
  bool IsAlpha() const { return fIsAlpha; }
  void SetIsAlpha(bool Value) { fIsAlpha = Value; }

  // --- palette (256 entries for ie8p) ---
  TRGB* GetPaletteBuffer() override { return fRGBPalette.data(); }
  TRGB GetPalette(int Index) const override;
  void SetPalette(int Index, TRGB Value) override;
  int GetPaletteLen() const override { return static_cast<int>(fRGBPalette.size()); }
  int GetPaletteUsed() const override { return fPaletteUsed; }
  void SetPaletteUsed(int Value) override { fPaletteUsed = Value; }
  void CopyPaletteTo(TIEBaseBitmap& Dest) const override;

  // --- change tracking ---
  /// Sets Modified and calls OnChanged.
  void Changed();
  bool Modified() const { return fModified; }
  /// true calls Changed; false only clears the flag.
  void SetModified(bool Value);
  std::function<void(TIEBitmap* Sender)> OnChanged;

  // --- I/O parameters ---
  bool ParamsEnabled() const { return fIOParams != nullptr; }
  /// true creates the bitmap's own TIOParams, false frees it.
  void SetParamsEnabled(bool Value);
  /// The bitmap's TIOParams, created on first use.
  TIOParams& Params();

  // --- attributes ---
  TIEDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
  void SetDefaultDitherMethod(TIEDitherMethod Value) { fDefaultDitherMethod = Value; }
  TIEBitmapOrigin Origin() const { return fOrigin; }
  /// Flips the storage rows; the picture seen through ScanLine is unchanged.
  void SetOrigin(TIEBitmapOrigin Value);
  int BitAlignment() const { return fBitAlignment; }
  /// Row alignment in bits (8, 16, 32, 64 ...); the picture is kept.
  void SetBitAlignment(int Value);
  /// Changes the format, converting the picture (rules at the top of this file).
  void SetPixelFormat(TIEPixelFormat Value);
  /// Changes the width, keeping the overlapping part of the picture.
  void SetWidth(int Value) override;
  void SetHeight(int Value) override;
  const std::string& Filename() const { return fFilename; }
  void SetFilename(std::string Value) { fFilename = std::move(Value); }

  // --- moves and copies ---
  /// AssignEx(Source, true).
  void Assign(TIEBaseBitmap* Source) override;
  void Assign(TIEBitmap& Source) { AssignEx(Source, true); }
  /// Copies the picture without the I/O parameters.
  void AssignImage(TIEBaseBitmap* Source) override;
  /// Makes this bitmap a copy of Source (pixels, size, format, alignment,
  /// origin, alpha channel, palette, attributes; the parameters when
  /// AssignParams). Nothing for nullptr; EIEException "Invalid Source" for a
  /// bitmap class it cannot read.
  void AssignEx(TIEBaseBitmap* Source, bool AssignParams);
  void AssignEx(TIEBitmap& Source, bool AssignParams);
  /// Copies a DIB (1, 8, 24, 32 bits) into this bitmap.
  void AssignEx(TBitmap& Source);
  /// Moves all storage into Target (whose own storage is freed first); this
  /// bitmap is left empty.
  void SwitchTo(TIEBitmap& Target);
  /// Pushes the current storage and works on a copy until RestoreState.
  void SaveState();
  /// Brings back the last saved storage (the working copy is discarded);
  /// nothing when no state is saved.
  void RestoreState();
  /// Converts Source's pixels into this bitmap's existing storage and format.
  /// Nothing unless both have the same size; nothing for equal formats.
  /// A conversion to ie1g uses Source's DefaultDitherMethod.
  void CopyAndConvertFormat(TIEBitmap& Source);
  /// The same with the dither method for a conversion to ie1g given.
  void CopyAndConvertFormat(TIEBitmap& Source, TIEDitherMethod Dither);
  /// Follows a DIB changed from outside (size, format, pixel memory, palette).
  void UpdateFromTBitmap();

  // --- DIB and canvas ---
  /// Moves the picture into a DIB (ie24RGB when the format is ieNull) and
  /// returns its canvas; nullptr when there is no DIB.
  TCanvas* Canvas();
  /// Moves the picture into a DIB and returns it (an empty one if needed).
  TBitmap* VclBitmap();
  /// Flips the canvas vertically for ieboTOPLEFT, resets it for ieboBOTTOMLEFT.
  void AdjustCanvasOrientation();
  /// The text canvas (canvas/canvas.h): the first call moves the picture into
  /// a DIB (Canvas) and attaches a canvas that this bitmap owns; later calls
  /// return the same one until the image is freed or allocated anew. nullptr
  /// when there is no DIB; throws EIEException when the canvas cannot attach.
  TIECanvas* IECanvas();

 private:
  /// The alpha channel, made when missing; null when made without storage
  /// (a channel without rows is not kept).
  TIEBitmap* AlphaChannelWithStorage();
  struct TIECanvasDeleter {
    void operator()(TIECanvas* p) const noexcept;
  };

  [[nodiscard]] bool AllocateImage();
  [[nodiscard]] bool AllocateMemory(std::uint64_t Size);
  [[nodiscard]] bool AllocateFragments();
  void FreeFragments();
  [[nodiscard]] bool AllocateFileStore(std::int64_t Size);
  [[nodiscard]] bool AllocateTBitmap();
  [[nodiscard]] bool AdoptBlockIntoDib(TIEBitmap& Source);
  void BuildScanlineTable();
  void SyncVclPalette();
  void FreeIECanvas();
  void FreeMemoryBlock();
  void ResetGeometry(TIEPixelFormat Format);
  std::uint8_t* MapFileRow(int Row);
  void UnmapWorkingRow();
  void UnmapRows(bool Check);
  int StorageRow(int Row) const { return fOrigin == ieboBOTTOMLEFT ? Row : fHeight - 1 - Row; }
  void CopyRowsFrom(TIEBitmap& Source, int Rows);
  void CopyAttributesFrom(TIEBitmap& Source, bool AssignParams);
  void ConvertFrom(TIEBitmap& Source, TIEDitherMethod Dither = ieThreshold);
  void SetPixelFormatInDib(TIEPixelFormat Value);
  void SwitchStorageTo(TIEBitmap& Temp);
  void ResizeKeeping(int NewWidth, int NewHeight);
  void FlipRows();
  TIEBitmap& Self() const { return const_cast<TIEBitmap&>(*this); }

  // Attributes the bitmap only keeps, without acting on them (file type,
  // black and white levels, channel offsets, contrast, colour map, canvas
  // alpha, resource and loading flags); a copy of the picture's attributes
  // copies them as one unit.
  struct TKeptAttributes {
    int FileType = 0;
    double BlackValue = 0;
    double WhiteValue = 0;
    int ChannelOffset[4] = {0, 0, 0, 0};
    bool EnableChannelOffset = false;
    int Contrast = 0;
    TIEArrayOfTRGB ColorMap;
    int CanvasCurrentAlpha = -1;
    bool IsResource = false;
    bool WicFastLoading = false;
  };

  std::unique_ptr<TIEFileBuffer> fMemMap;
  std::uint8_t* fWorkingMap = nullptr;
  TIEArrayOfTRGB fRGBPalette;
  int fPaletteUsed = 256;
  std::unique_ptr<TIEBitmap> fAlphaChannel;
  std::uint8_t* fMemory = nullptr;
  void* fRealMemory = nullptr;
  TIEMemoryAllocator fRealMemoryAllocator = iemaAuto;
  std::uint64_t fRealMemorySize = 0;
  std::unique_ptr<TBitmap> fBitmap;
  std::unique_ptr<TIECanvas, TIECanvasDeleter> fIECanvas;  // after fBitmap: goes first
  TIEArrayOfPointer fBitmapScanlines;
  std::vector<std::uint8_t*> fScanlinesToUnMapPtr;
  std::vector<int> fScanlinesToUnMapRow;
  TIEBitmapOrigin fOrigin = ieboBOTTOMLEFT;
  std::string fFilename;
  int fWidth = 0;
  int fHeight = 0;
  int fBitCount = 0;
  int fChannelCount = 0;
  std::int64_t fRowLen = 0;
  TIEPixelFormat fPixelFormat = ieNull;
  bool fIsAlpha = false;
  TIELocation fLocation = ieFile;
  bool fFull = false;
  bool fEncapsulatedFromTBitmap = false;
  bool fEncapsulatedFromMemory = false;
  std::int64_t fMinFileSize = 0;
  TIEDitherMethod fDefaultDitherMethod = ieThreshold;
  int fBitAlignment = 32;
  TIEMemoryAllocator fMemoryAllocator = iemaAuto;
  bool fFullReallocate = true;
  bool fOverwritePending = false;  // the next block is written whole at once
  bool fModified = false;
  int fFragmentsCount = 0;
  int fRowsPerFragment = 0;
  std::uint64_t fFragmentSize = 0;
  std::unique_ptr<std::uint8_t*[]> fFragments;
  bool fIsVirtual = false;
  std::vector<std::unique_ptr<TIEBitmap>> fSavedBitmaps;
  std::unique_ptr<TIOParams> fIOParams;
  TKeptAttributes fKept;
};

}  // namespace ie
