// The device-independent bitmap that holds a TIEBitmap's pixels in the
// ieTBitmap location, and its canvas object: the drawing state (font, pen,
// brush, graphics mode and world transform) that the text canvas draws with.
//
// Pixels: 1, 8, 24 or 32 bits per pixel, rows bottom-up in one zero-filled
// block, each row padded to a multiple of 4 bytes; ScanLine(0) is the top row
// and lies last in memory. 1- and 8-bit bitmaps carry a colour table.
//
// A TBitmap and its canvas belong to one thread at a time; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <imaging/core/types.h>

namespace ie {

class TBitmap;

/// Pixel formats of a TBitmap. pfDevice is the format of a freshly made
/// bitmap: its pixels are laid out like pf24bit until a format is chosen.
enum TPixelFormat : int { pfDevice, pf1bit, pf8bit, pf24bit, pf32bit };

/// Bits per pixel of a TBitmap format (pfDevice counts as 24).
int DibBitsPerPixel(TPixelFormat Format);

/// One colour-table entry: blue, green, red, reserved.
struct TRGBQuad {
  std::uint8_t rgbBlue = 0;
  std::uint8_t rgbGreen = 0;
  std::uint8_t rgbRed = 0;
  std::uint8_t rgbReserved = 0;
  friend bool operator==(const TRGBQuad&, const TRGBQuad&) = default;
};
static_assert(sizeof(TRGBQuad) == 4);

/// Font styles, combined as a bit set.
using TFontStyles = std::uint8_t;
inline constexpr TFontStyles fsBold = 1;
inline constexpr TFontStyles fsItalic = 2;
inline constexpr TFontStyles fsUnderline = 4;
inline constexpr TFontStyles fsStrikeOut = 8;

/// Logical pixels per inch of the screen; fixed so that headless and GUI runs
/// render alike.
inline constexpr int ScreenPixelsPerInch = 96;

/// a * b / c rounded to the nearest integer, halves away from zero; 0 when c is 0.
int MulDiv(int a, int b, int c);

/// The canvas's font: family name, height, colour and style. Height < 0 is
/// the em height in pixels, as device fonts measure it.
class TFont {
 public:
  const std::string& Name() const { return fName; }
  void SetName(std::string Value) { fName = std::move(Value); }
  /// Font height in pixels; negative = em height.
  int Height() const { return fHeight; }
  void SetHeight(int Value) { fHeight = Value; }
  /// Size in points: -MulDiv(Height, 72, PixelsPerInch).
  int Size() const;
  /// Stores Height := -MulDiv(Value, PixelsPerInch, 72) (50 -> -67, 25 -> -33 at 96 dpi).
  void SetSize(int Value);
  int PixelsPerInch() const { return fPixelsPerInch; }
  TColor Color() const { return fColor; }
  void SetColor(TColor Value) { fColor = Value; }
  TFontStyles Style() const { return fStyle; }
  void SetStyle(TFontStyles Value) { fStyle = Value; }
  friend bool operator==(const TFont&, const TFont&) = default;

 private:
  std::string fName = "Tahoma";
  int fHeight = -11;
  int fPixelsPerInch = ScreenPixelsPerInch;
  TColor fColor = clWindowText;
  TFontStyles fStyle = 0;
};

enum TPenStyle : int { psSolid, psDash, psDot, psDashDot, psDashDotDot, psClear, psInsideFrame };

/// The canvas's pen (lines and outlines).
class TPen {
 public:
  TColor Color() const { return fColor; }
  void SetColor(TColor Value) { fColor = Value; }
  int Width() const { return fWidth; }
  void SetWidth(int Value) { fWidth = Value < 1 ? 1 : Value; }
  TPenStyle Style() const { return fStyle; }
  void SetStyle(TPenStyle Value) { fStyle = Value; }
  friend bool operator==(const TPen&, const TPen&) = default;

 private:
  TColor fColor = clBlack;
  int fWidth = 1;
  TPenStyle fStyle = psSolid;
};

enum TBrushStyle : int {
  bsSolid,
  bsClear,
  bsHorizontal,
  bsVertical,
  bsFDiagonal,
  bsBDiagonal,
  bsCross,
  bsDiagCross
};

/// The canvas's brush (fills and text background).
class TBrush {
 public:
  TColor Color() const { return fColor; }
  void SetColor(TColor Value) { fColor = Value; }
  TBrushStyle Style() const { return fStyle; }
  void SetStyle(TBrushStyle Value) { fStyle = Value; }
  friend bool operator==(const TBrush&, const TBrush&) = default;

 private:
  TColor fColor = clWhite;
  TBrushStyle fStyle = bsSolid;
};

/// Graphics modes of a canvas: the world transform applies only in gmAdvanced.
enum TGraphicsMode : int { gmCompatible = 1, gmAdvanced = 2 };

/// A world transform: x' = x*eM11 + y*eM21 + eDx, y' = x*eM12 + y*eM22 + eDy.
struct TXForm {
  float eM11 = 1;
  float eM12 = 0;
  float eM21 = 0;
  float eM22 = 1;
  float eDx = 0;
  float eDy = 0;
  friend bool operator==(const TXForm&, const TXForm&) = default;
};

/// The drawing state of one TBitmap. Owned by its bitmap and valid as long as
/// the bitmap lives (also across resizes and format changes).
class TCanvas {
 public:
  explicit TCanvas(TBitmap& Owner) : fBitmap(&Owner) {}
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;

  /// The bitmap this canvas draws on.
  TBitmap& Bitmap() const { return *fBitmap; }

  TFont& Font() { return fState.Font; }
  TPen& Pen() { return fState.Pen; }
  TBrush& Brush() { return fState.Brush; }

  TGraphicsMode GraphicsMode() const { return fState.Mode; }
  /// Switches the mode; leaving gmAdvanced requires an identity transform
  /// (as GDI does) and otherwise fails with false.
  bool SetGraphicsMode(TGraphicsMode Mode);
  const TXForm& WorldTransform() const { return fState.Transform; }
  /// Sets the world transform; false (nothing changed) in gmCompatible.
  bool SetWorldTransform(const TXForm& Transform);
  /// Resets the world transform to identity (in any mode).
  void ResetWorldTransform() { fState.Transform = TXForm{}; }
  /// Maps a point through the current transform (identity in gmCompatible),
  /// rounded to the nearest pixel.
  void TransformPoint(double x, double y, double& tx, double& ty) const;

  /// Saves font, pen, brush, mode and transform; returns the new save level (>= 1).
  int SaveDC();
  /// Restores the state of save level Level (negative: relative to the top,
  /// -1 = the last save) and drops it and all later ones; false when there is
  /// no such level.
  bool RestoreDC(int Level);

  /// Pixel colour at (x, y) as TColor (0x00BBGGRR); clNone outside the bitmap.
  TColor Pixel(int x, int y) const;
  /// Writes one pixel (through the colour table's nearest entry for 1 and 8 bits);
  /// ignored outside the bitmap.
  void SetPixel(int x, int y, TColor Color);
  /// Fills the rectangle [Left, Right) x [Top, Bottom) with the brush colour,
  /// clipped to the bitmap; nothing for bsClear. Coordinates are not transformed.
  void FillRect(int Left, int Top, int Right, int Bottom);

 private:
  struct State {
    TFont Font;
    TPen Pen;
    TBrush Brush;
    TGraphicsMode Mode = gmCompatible;
    TXForm Transform;
  };
  TBitmap* fBitmap;
  State fState;
  std::vector<State> fSaved;
};

/// A device-independent bitmap with its canvas. Not copyable; movable only
/// through ownership (std::unique_ptr).
class TBitmap {
 public:
  TBitmap();
  ~TBitmap();
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  int Width() const { return fWidth; }
  int Height() const { return fHeight; }
  TPixelFormat PixelFormat() const { return fPixelFormat; }
  bool Empty() const { return fWidth == 0 || fHeight == 0; }

  /// Resizes, keeping the overlapping top-left part of the picture; new
  /// pixels are 0. Throws EIEException for negative sizes or when the
  /// pixel memory cannot be had (the bitmap keeps its old size then).
  void SetSize(int NewWidth, int NewHeight);
  void SetWidth(int Value) { SetSize(Value, fHeight); }
  void SetHeight(int Value) { SetSize(fWidth, Value); }
  /// Changes the pixel layout. The pixels are not converted: they are all 0
  /// afterwards (except between pfDevice and pf24bit, which share a layout), and the colour table becomes the
  /// default of the format (black and white for pf1bit, all entries 0 for pf8bit). Callers that keep a
  /// picture convert it themselves. Throws like SetSize.
  void SetPixelFormat(TPixelFormat Value);

  /// Takes over pixel memory made elsewhere: Bits holds Height rows of
  /// BytesPerScanline bytes, bottom row first. Release is called once when
  /// the bitmap lets go of the memory (destruction, resize, format change).
  /// The colour table becomes the format's default.
  void AdoptBits(int NewWidth, int NewHeight, TPixelFormat Format, std::uint8_t* Bits,
                 std::function<void()> Release);

  /// Bytes per row: ((Width * bits + 31) / 32) * 4.
  std::int64_t BytesPerScanline() const { return fRowLen; }
  /// Address of row Row, 0 = top row. Rows lie bottom-up: row Height - 1 first.
  std::uint8_t* ScanLine(int Row) const;
  /// Start of the pixel memory (the bottom row); nullptr when empty.
  std::uint8_t* Bits() const { return fBits; }

  /// The colour table: 2 entries for pf1bit, 256 for pf8bit, none otherwise.
  std::span<TRGBQuad> ColorTable() { return fColorTable; }
  std::span<const TRGBQuad> ColorTable() const { return fColorTable; }

  /// The drawing state; the same object for the bitmap's whole life.
  TCanvas& Canvas() { return *fCanvas; }

 private:
  /// Owns the zero-filled pixel block.
  class DibMemory {
   public:
    DibMemory() = default;
    explicit DibMemory(std::int64_t Size);
    DibMemory(std::uint8_t* Data, std::function<void()> Release)
        : fData(Data), fRelease(std::move(Release)) {}
    ~DibMemory();
    DibMemory(const DibMemory&) = delete;
    DibMemory& operator=(DibMemory&& Other) noexcept;
    std::uint8_t* Data() const { return fData; }

   private:
    static constexpr std::size_t kMapThreshold = 1 << 20;
    void Release() noexcept;
    std::uint8_t* fData = nullptr;
    std::size_t fSize = 0;
    std::function<void()> fRelease;  // for adopted memory
  };
  void ResetColorTable();
  void Reshape(int NewWidth, int NewHeight, TPixelFormat NewFormat, bool KeepPixels);

  int fWidth = 0;
  int fHeight = 0;
  TPixelFormat fPixelFormat = pfDevice;
  std::int64_t fRowLen = 0;
  DibMemory fMemory;
  std::uint8_t* fBits = nullptr;
  std::vector<TRGBQuad> fColorTable;
  std::unique_ptr<TCanvas> fCanvas;
};

}  // namespace ie
