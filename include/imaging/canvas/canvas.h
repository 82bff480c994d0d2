// The text canvas: measures and draws anti-aliased text on a bitmap's
// device-independent bitmap, through the process-wide text rasteriser
// (FreeType glyphs, HarfBuzz shaping, fontconfig font lookup).
//
// A TIECanvas belongs to the thread that draws with it, like its bitmap. The
// rasteriser state behind it is process-wide and safe to use from any number
// of threads drawing on their own canvases at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <imaging/core/types.h>
#include <imaging/image/dib.h>

namespace ie {

enum TIECanvasSmoothingMode : int {
  iesmInvalid,
  iesmDefault,
  iesmBestPerformance,
  iesmBestRenderingQuality,
  iesmNone,
  iesmAntialias,
};

enum TIETextRenderingHintMode : int {
  ietrTextRenderingHintSystemDefault,
  ietrTextRenderingHintSingleBitPerPixelGridFit,
  ietrTextRenderingHintSingleBitPerPixel,
  ietrTextRenderingHintAntiAliasGridFit,
  ietrTextRenderingHintAntiAlias,
  ietrTextRenderingHintClearTypeGridFit,
};

enum TIECanvasInterpolationMode : int {
  ieiiInvalid,
  ieiiDefault,
  ieiiLowQuality,
  ieiiHighQuality,
  ieiiBilinear,
  ieiiBicubic,
  ieiiNearestNeighbor,
  ieiiHighQualityBilinear,
  ieiiHighQualityBicubic,
};

enum TIECanvasPenLineJoin : int { ieljMiter, ieljBevel, ieljRound, ieljMiterClipped };

/// Direction of the styled fill's linear gradient from the font colour
/// (colour 1) to FillColor2 (colour 2) over the text's bounds, repeated
/// mirrored beyond its ends:
///   gpgHorizontal   left edge → right edge
///   gpgVertical     top edge → bottom edge
///   gpgHorzCenter   both side edges → vertical centre line
///   gpgVertCenter   top and bottom edges → horizontal centre line
///   gpgDiagonal     top-left corner → bottom-right corner
///   gpgDiagonal2    top-right corner → bottom-left corner
///   gpgDiagCenter   top-left and bottom-right corners → the other diagonal
///   gpgDiagCenter2  top-right and bottom-left corners → the other diagonal
///   gpgLeft, gpgRight, gpgTop, gpgBottom: from the opposite edge towards the
///     named edge (colour 2 at the named edge)
///   gpgTopLeft, gpgTopRight, gpgBottomLeft, gpgBottomRight: from the
///     opposite corner towards the named corner
/// Diagonal gradients run in the box's own proportions: their lines of equal
/// colour are parallel to the other diagonal.
enum TIEGDIPlusGradient : int {
  gpgNone,
  gpgHorizontal,
  gpgVertical,
  gpgHorzCenter,
  gpgVertCenter,
  gpgDiagonal,
  gpgDiagonal2,
  gpgDiagCenter,
  gpgDiagCenter2,
  gpgLeft,
  gpgRight,
  gpgTop,
  gpgBottom,
  gpgTopLeft,
  gpgTopRight,
  gpgBottomLeft,
  gpgBottomRight,
};

/// A colour as the rasteriser's 32-bit ARGB (alpha in the top byte): system
/// colours (negative values) resolved through the system colour table;
/// clNone gives alpha 0 with red, green and blue 255. Alpha is clamped to 0..255.
std::uint32_t ColorToGPColor(TColor Color, int Alpha = 255);

/// Outline and fill of styled text. A new styling is reset.
class TIECanvasTextStyling {
 public:
  TIECanvasTextStyling() { Reset(); }

  /// BorderWidth 0, BorderColor black, BorderLineJoin ieljMiter, both
  /// transparencies 255, FillColor2 pure red, FillGradient gpgNone. The
  /// size-change event is kept.
  void Reset();
  /// Copies every value; BorderWidth last, through SetBorderWidth.
  void Assign(const TIECanvasTextStyling& Source);

  int BorderWidth() const { return fBorderWidth; }
  /// Calls OnSizeChange when the value differs from the current one.
  void SetBorderWidth(int Value);

  std::function<void(TIECanvasTextStyling& Sender)> fOnSizeChange;
  TColor BorderColor = 0;
  TIECanvasPenLineJoin BorderLineJoin = ieljMiter;
  int FillTransparency1 = 255;  ///< alpha of the font colour in the fill, 0 invisible .. 255 opaque
  int FillTransparency2 = 255;  ///< alpha of FillColor2 in a gradient fill
  TColor FillColor2 = 255;
  TIEGDIPlusGradient FillGradient = gpgNone;

 private:
  int fBorderWidth = 0;
};

/// The canvas's pen, over the DIB canvas's pen (not owned).
class TIEPen {
 public:
  explicit TIEPen(TPen& Pen) : fPen(&Pen) {}
  TColor Color() const { return fPen->Color(); }
  void SetColor(TColor Value) { fPen->SetColor(Value); }
  int Width() const { return fPen->Width(); }
  void SetWidth(int Value) { fPen->SetWidth(Value); }
  TPenStyle Style() const { return fPen->Style(); }
  void SetStyle(TPenStyle Value) { fPen->SetStyle(Value); }

 private:
  TPen* fPen;
};

/// The canvas's brush, over the DIB canvas's brush (not owned).
class TIEBrush {
 public:
  explicit TIEBrush(TBrush& Brush) : fBrush(&Brush) {}
  TColor Color() const { return fBrush->Color(); }
  void SetColor(TColor Value) { fBrush->SetColor(Value); }
  TBrushStyle Style() const { return fBrush->Style(); }
  void SetStyle(TBrushStyle Value) { fBrush->SetStyle(Value); }

 private:
  TBrush* fBrush;
};

class TIETextGraphics;

/// Text drawing surface of a bitmap. Coordinates are pixels of the bitmap as
/// its DIB canvas sees them (its world transform's translation and vertical
/// flip apply). Text is measured and drawn with the canvas's Font in its
/// state at the moment of the call: name (resolved through fontconfig, so an
/// unknown name falls back to the best match), Height (em height = |Height|
/// pixels; a positive Height is the cell height), colour and style.
/// Not thread-safe: one thread draws with a canvas at a time.
class TIECanvas {
 public:
  /// Attaches to Canvas (not owned; it must outlive this object). With
  /// UseGDIPlus and the global UseGDIPlus setting on, text goes through the
  /// anti-aliasing rasteriser ("GDI+ mode"); otherwise measuring uses
  /// device metrics ("GDI mode"). Text goes into Bitmap when given, else
  /// into the bitmap of Canvas.
  /// Throws EIEException "Error creating GDI+ object (#21001)" when the
  /// rasteriser cannot be bound in GDI+ mode: no canvas, the rasteriser
  /// failed to load, or no font at all can be resolved.
  explicit TIECanvas(TCanvas* Canvas, bool AntiAlias = true, bool UseGDIPlus = true,
                     TBitmap* Bitmap = nullptr);
  /// Calls fOnDestroy first; in GDI+ mode restores the DIB canvas's saved
  /// state (keeping its font, pen and brush) and releases the rasteriser.
  ~TIECanvas();
  TIECanvas(const TIECanvas&) = delete;
  TIECanvas& operator=(const TIECanvas&) = delete;

  TIECanvasSmoothingMode SmoothingMode() const { return fSmoothingMode; }
  void SetSmoothingMode(TIECanvasSmoothingMode Value);
  TIECanvasInterpolationMode InterpolationMode() const { return fInterpolationMode; }
  void SetInterpolationMode(TIECanvasInterpolationMode Value);
  /// Single-bit hints draw aliased text; every other hint anti-aliases.
  TIETextRenderingHintMode TextRendering() const { return fTextRendering; }
  void SetTextRendering(TIETextRenderingHintMode Value);
  bool TypographicDrawText() const { return fTypographicDrawText; }
  void SetTypographicDrawText(bool Value) { fTypographicDrawText = Value; }
  TIECanvasTextStyling& TextStyling() { return *fTextStyling; }

  /// The DIB canvas's font: colour, name, size and style apply to every later text call.
  TFont& Font() { return fCanvas->Font(); }
  TIEPen& Pen() { return *fPen; }
  TIEBrush& Brush() { return *fBrush; }
  TPoint PenPos() const { return fPenPos; }
  /// The DIB canvas (stands for both the device context and the VCL canvas).
  TCanvas* Handle() const { return fCanvas; }
  TCanvas* GDICanvas() const { return fCanvas; }
  bool UsesGDIPlus() const { return fUseGDIPlus; }

  // --- measuring; empty text measures (0, 0) ---
  /// GDI+ mode: MeasureText(Text, 0).cx, the typographic advance width
  /// without trailing spaces, rounded up. GDI mode: GDITextWidth.
  int TextWidth(std::u16string_view Text);
  int TextHeight(std::u16string_view Text);
  TSize TextExtent(std::u16string_view Text);
  /// Size of the text laid out from (0, 0); for Angle mod 180 ≠ 0 the extent
  /// of that box rotated by Angle degrees, each side rounded half to even.
  /// A lone space measures as "-".
  TSize MeasureText(std::u16string_view Text, int Angle = 0);
  /// The size Text takes laid out in BoundingRect's box (see DrawText with a
  /// rectangle): the wrapped lines, for the default format no larger than
  /// the box. For Angle mod 180 ≠ 0 the box is first turned by Angle.
  TSize MeasureText(std::u16string_view Text, const TRect& BoundingRect, int Angle);
  /// Device metrics: whole-pixel advances without kerning, trailing spaces
  /// counted; height = ascent + descent.
  int GDITextWidth(std::u16string_view Text);
  int GDITextHeight(std::u16string_view Text);
  TSize GDITextExtent(std::u16string_view Text);

  // --- drawing; text reaching past the bitmap is clipped ---
  /// One line (LF starts another) with its layout box's top left corner at
  /// (X, Y): the first line's ascent starts at Y. Angle ≠ 0 rotates the text
  /// counter-clockwise by Angle degrees about the centre of the box that
  /// MeasureText(Text, Angle) gives at (X, Y), clipped to that box.
  void DrawText(std::u16string_view Text, int X, int Y, int Angle = 0);
  /// Draws in the box (Left, Top, Right - Left + 1, Bottom - Top + 1): the
  /// text wraps at word breaks inside the box's width (a word wider than the
  /// box breaks between characters; LF starts a new line). With
  /// TypographicDrawText (the default) only the whole lines that fit the
  /// box's height are drawn and nothing is clipped; without it every line
  /// is laid out, 1/6 em in from each side, and clipped to the box. A side
  /// of 0 or less leaves that direction unbounded. What it draws lies in
  /// the size MeasureText(Text, BoundingRect, 0) gives, from the box's corner.
  void DrawText(std::u16string_view Text, const TRect& BoundingRect);
  /// Laid out as MeasureText(Text, BoundingRect, Angle) does, centred in the
  /// box, turned counter-clockwise by Angle degrees and clipped to the box.
  void DrawText(std::u16string_view Text, const TRect& BoundingRect, int Angle);
  /// GDI+ mode: DrawText(Text, X, Y, 0); GDI mode: GDITextOut. The pen moves
  /// to the end of the text.
  void TextOut(int X, int Y, std::u16string_view Text);
  /// GDI+ mode: DrawText in the box from (X, Y) to Rect's right and bottom;
  /// GDI mode: GDITextRect.
  void TextRect(const TRect& Rect, int X, int Y, std::u16string_view Text);
  /// Device-metric text at (X, Y), over its extent filled with the brush
  /// colour unless the brush is bsClear.
  void GDITextOut(int X, int Y, std::u16string_view Text);
  /// Device-metric text at (X, Y) clipped to Rect, which is first filled
  /// with the brush colour unless the brush is bsClear.
  void GDITextRect(const TRect& Rect, int X, int Y, std::u16string_view Text);
  /// Device-metric text at (X, Y) over the page as it is (no background),
  /// one line per LF; returns its size, which GDITextExtent also gives. The
  /// pen moves to the end of the text.
  TSize GDITextOut2(int X, int Y, std::u16string_view Text);
  /// Device-metric text laid out in Rect (Right and Bottom outside it) by
  /// Format, a combination of the ietf flags below; no background is drawn.
  /// Lines break at LF (not with ietfSingleLine, where CR and LF show as
  /// spaces) and, with ietfWordBreak, at word breaks inside the rectangle's
  /// width (a word wider than it breaks between characters); each line is
  /// ascent + descent high. The text is clipped to Rect unless ietfNoClip.
  /// ietfCalcRect draws nothing and sets Rect's Right and Bottom to the
  /// size the text takes. Returns the height of the text.
  int GDITextRectEx(TRect& Rect, std::u16string_view Text, unsigned Format);

  /// Format flags of GDITextRectEx (left and top aligned when none is given).
  static constexpr unsigned ietfCenter = 0x1;
  static constexpr unsigned ietfRight = 0x2;
  static constexpr unsigned ietfVCenter = 0x4;
  static constexpr unsigned ietfBottom = 0x8;
  static constexpr unsigned ietfWordBreak = 0x10;
  static constexpr unsigned ietfSingleLine = 0x20;
  static constexpr unsigned ietfNoClip = 0x100;
  static constexpr unsigned ietfCalcRect = 0x400;

  // UTF-8 conveniences for the calls the test page uses.
  int TextWidth(std::string_view Utf8Text);
  TSize MeasureText(std::string_view Utf8Text, int Angle = 0);
  void DrawText(std::string_view Utf8Text, int X, int Y, int Angle = 0);
  void TextOut(int X, int Y, std::string_view Utf8Text);

  /// Called first when the canvas is destroyed.
  std::function<void(TIECanvas& Sender)> fOnDestroy;

 private:
  TSize InternalDrawText(std::u16string_view Text, int X, int Y, int W, int H, bool Measure);
  void DrawRotatedText(std::u16string_view Text, int X, int Y, int W, int H, int Angle);
  TSize RunText(std::u16string_view Text, int X, int Y, int W, int H, bool Measure, int Angle,
                const TSize* Box);
  TIETextGraphics* Binding();
  TSize GDIMeasure(std::u16string_view Text);
  void GDIDrawLines(std::u16string_view Text, double WrapWidth, const TRect* Place, unsigned Format, int X,
                    int Y, const TRect* Clip, TSize& Size, bool Draw);
  void GDIDraw(std::u16string_view Text, int X, int Y, const TRect* Clip, const TRect* Fill);

  TIECanvasSmoothingMode fSmoothingMode = iesmInvalid;
  TIECanvasInterpolationMode fInterpolationMode = ieiiInvalid;
  TIETextRenderingHintMode fTextRendering = ietrTextRenderingHintSystemDefault;
  TCanvas* fCanvasHandle = nullptr;
  int fSavedDC = 0;
  std::unique_ptr<TIETextGraphics> fGraphics;  ///< GDI+ mode only
  TCanvas* fCanvas = nullptr;
  std::unique_ptr<TIEPen> fPen;
  TPoint fPenPos;
  std::unique_ptr<TIEBrush> fBrush;
  bool fUseGDIPlus = false;
  bool fTypographicDrawText = true;
  std::unique_ptr<TIECanvasTextStyling> fTextStyling;
  std::unique_ptr<TIETextGraphics> fGDIBinding;  ///< GDI mode: the rasteriser still draws the text
};

/// Loads the process-wide text rasteriser on first use (when the global
/// UseGDIPlus setting is on) and counts one more user. Thread-safe.
void LoadGDIPlus();
/// Counts one user less. Force (once, at program end) shuts the rasteriser
/// down for new users; canvases still alive keep their own reference, so it
/// is never finalised while in use. Without Force nothing happens when the
/// count is not above 0. Thread-safe.
void ReleaseGDIPlus(bool Force);
/// True between the first successful LoadGDIPlus and the forced release.
bool GDIPlusLoaded();
/// The users counted by LoadGDIPlus / ReleaseGDIPlus.
int GDIPlusRefCount();

/// Initialises fontconfig and the rasteriser. Call once on the main thread
/// before worker threads draw text (fontconfig's own set-up must not race
/// with another user in the process, such as the Qt window). Thread-safe
/// and idempotent; throws EIEException if FreeType or fontconfig cannot start.
void InitTextEngine();

}  // namespace ie
