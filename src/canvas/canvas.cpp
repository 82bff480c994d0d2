#include <imaging/canvas/canvas.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <mutex>

#include <imaging/image/global_settings.h>
#include "canvas/detail/text_engine.h"

namespace ie {

// ---------------------------------------------------------------------------
// Process-wide rasteriser state: the engine reference stands for the loaded
// library; the count and the reference are guarded by one lock.

namespace {

std::mutex gTextEngineLock;
std::int32_t gTextEngineUsers = 0;
std::shared_ptr<TIETextEngine> gTextEngine;

constexpr int kTextEngineCreateError = 21001;
// Glyphs are rasterised whole; beyond this em size text is measured but not drawn.
constexpr int kMaxDrawEm = 4096;
constexpr int kMaxEm = 65535;

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
    }
    if (len > 1) {
      if (i + len > s.size()) {
        len = 1;
      } else {
        cp = c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
          const auto cc = static_cast<unsigned char>(s[i + k]);
          if ((cc & 0xC0) != 0x80) {
            cp = 0xFFFD;
            len = k;
            break;
          }
          cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
      }
    }
    i += len;
    if (cp >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

TIEPaintColor PaintColor(TColor Color, int Alpha) {
  const std::uint32_t argb = ColorToGPColor(Color, Alpha);
  return {static_cast<std::uint8_t>(argb >> 16), static_cast<std::uint8_t>(argb >> 8),
          static_cast<std::uint8_t>(argb), static_cast<std::uint8_t>(argb >> 24)};
}

// Round half to even, whatever the current rounding mode.
int RoundHalfEven(double v) {
  const double r = std::nearbyint(v);
  const double f = std::floor(v);
  if (v - f == 0.5) return static_cast<int>(std::fmod(f, 2.0) == 0 ? f : f + 1);
  return static_cast<int>(std::llround(r));
}

// Rounds a measured length up; the tolerance keeps exact integers that came
// out of floating-point sums a hair too large from gaining a pixel.
int CeilLength(double v) {
  const double c = std::ceil(v - 1e-7);
  return c <= 0 ? 0 : (c >= INT_MAX ? INT_MAX : static_cast<int>(c));
}

TSize RotatedExtent(double w, double h, int Angle) {
  const double rad = static_cast<double>(Angle % 360) * 3.14159265358979323846 / 180.0;
  const double c = std::fabs(std::cos(rad));
  const double s = std::fabs(std::sin(rad));
  return {RoundHalfEven(w * c + h * s), RoundHalfEven(w * s + h * c)};
}

// Gradient end points in the box's unit square: colour 1 at P0, colour 2 at
// P1; the mirrored repetition beyond P1 makes the centre gradients.
struct GradientGeometry {
  double X0, Y0, X1, Y1;
};
constexpr GradientGeometry kGradients[] = {
    //  X0   Y0   X1   Y1
    {0.0, 0.0, 1.0, 0.0},  // gpgNone (unused)
    {0.0, 0.0, 1.0, 0.0},  // gpgHorizontal
    {0.0, 0.0, 0.0, 1.0},  // gpgVertical
    {0.0, 0.0, 0.5, 0.0},  // gpgHorzCenter
    {0.0, 0.0, 0.0, 0.5},  // gpgVertCenter
    {0.0, 0.0, 1.0, 1.0},  // gpgDiagonal
    {1.0, 0.0, 0.0, 1.0},  // gpgDiagonal2
    {0.0, 0.0, 0.5, 0.5},  // gpgDiagCenter
    {1.0, 0.0, 0.5, 0.5},  // gpgDiagCenter2
    {1.0, 0.0, 0.0, 0.0},  // gpgLeft
    {0.0, 0.0, 1.0, 0.0},  // gpgRight
    {0.0, 1.0, 0.0, 0.0},  // gpgTop
    {0.0, 0.0, 0.0, 1.0},  // gpgBottom
    {1.0, 1.0, 0.0, 0.0},  // gpgTopLeft
    {0.0, 1.0, 1.0, 0.0},  // gpgTopRight
    {1.0, 0.0, 0.0, 1.0},  // gpgBottomLeft
    {0.0, 0.0, 1.0, 1.0},  // gpgBottomRight
};
static_assert(std::size(kGradients) == gpgBottomRight + 1);

int FreeTypeLineJoin(TIECanvasPenLineJoin Join) {
  // FT_Stroker_LineJoin: 0 round, 1 bevel, 2 miter-variable (clipped), 3 miter-fixed (bevel past the limit).
  switch (Join) {
    case ieljRound:
      return 0;
    case ieljBevel:
      return 1;
    case ieljMiterClipped:
      return 2;
    case ieljMiter:
    default:
      return 3;
  }
}

}  // namespace

std::uint32_t ColorToGPColor(TColor Color, int Alpha) {
  if (Color == clNone) return 0x00FFFFFFu;
  const auto rgb = static_cast<std::uint32_t>(ColorToRGB(Color));
  const std::uint32_t r = rgb & 0xFF;
  const std::uint32_t g = (rgb >> 8) & 0xFF;
  const std::uint32_t b = (rgb >> 16) & 0xFF;
  const auto a = static_cast<std::uint32_t>(std::clamp(Alpha, 0, 255));
  return (a << 24) | (r << 16) | (g << 8) | b;
}

void LoadGDIPlus() {
  const std::lock_guard lock(gTextEngineLock);
  ++gTextEngineUsers;
  if (!gTextEngine && GlobalSettings()->UseGDIPlus()) {
    try {
      gTextEngine = TIETextEngine::Get();
    } catch (const EIEException&) {
      // The start failed: the count goes back, and canvas creation reports it.
      --gTextEngineUsers;
    }
  }
}

void ReleaseGDIPlus(bool Force) {
  std::shared_ptr<TIETextEngine> dropped;
  {
    const std::lock_guard lock(gTextEngineLock);
    if (!Force && gTextEngineUsers <= 0) return;
    --gTextEngineUsers;
    if (Force) {
      dropped.swap(gTextEngine);
      TIETextEngine::Unload();
    }
  }
}

bool GDIPlusLoaded() {
  const std::lock_guard lock(gTextEngineLock);
  return gTextEngine != nullptr;
}

int GDIPlusRefCount() {
  const std::lock_guard lock(gTextEngineLock);
  return gTextEngineUsers;
}

void InitTextEngine() { (void)TIETextEngine::Get(); }

// ---------------------------------------------------------------------------
// Styling

void TIECanvasTextStyling::Reset() {
  SetBorderWidth(0);
  BorderColor = 0;
  BorderLineJoin = ieljMiter;
  FillTransparency1 = 255;
  FillTransparency2 = 255;
  FillColor2 = 255;
  FillGradient = gpgNone;
}

void TIECanvasTextStyling::Assign(const TIECanvasTextStyling& Source) {
  BorderColor = Source.BorderColor;
  BorderLineJoin = Source.BorderLineJoin;
  FillTransparency1 = Source.FillTransparency1;
  FillTransparency2 = Source.FillTransparency2;
  FillColor2 = Source.FillColor2;
  FillGradient = Source.FillGradient;
  SetBorderWidth(Source.BorderWidth());
}

void TIECanvasTextStyling::SetBorderWidth(int Value) {
  if (Value == fBorderWidth) return;
  fBorderWidth = Value;
  if (fOnSizeChange) fOnSizeChange(*this);
}

// ---------------------------------------------------------------------------
// The graphics binding: the rasteriser and the DIB the canvas draws on.

class TIETextGraphics {
 public:
  TIETextGraphics(std::shared_ptr<TIETextEngine> Engine, TBitmap* Bitmap)
      : fEngine(std::move(Engine)), fBitmap(Bitmap) {}

  const std::shared_ptr<TIETextEngine>& Engine() const { return fEngine; }

  // The DIB's rows as the canvas addresses them, and the offset to add to
  // canvas coordinates. Only the transform's translation and vertical flip
  // are followed; text itself is always drawn upright on the page.
  bool Target(const TCanvas& Canvas, TIEPixelTarget& Out, int& OffsetX, int& OffsetY) const {
    TBitmap& dib = *fBitmap;
    const int bpp = DibBitsPerPixel(dib.PixelFormat());
    if (dib.Empty() || (bpp != 24 && bpp != 32)) return false;
    const std::ptrdiff_t down = -static_cast<std::ptrdiff_t>(dib.BytesPerScanline());  // rows lie bottom-up
    Out.Width = dib.Width();
    Out.Height = dib.Height();
    Out.BytesPerPixel = bpp / 8;
    OffsetX = 0;
    OffsetY = 0;
    bool flip = false;
    if (Canvas.GraphicsMode() == gmAdvanced) {
      const TXForm& xf = Canvas.WorldTransform();
      flip = xf.eM22 < 0;
      OffsetX = static_cast<int>(std::lround(xf.eDx));
      const int dy = static_cast<int>(std::lround(xf.eDy));
      OffsetY = flip ? dib.Height() - 1 - dy : dy;
    }
    Out.Row0 = flip ? dib.ScanLine(dib.Height() - 1) : dib.ScanLine(0);
    Out.Stride = flip ? -down : down;
    return true;
  }

 private:
  std::shared_ptr<TIETextEngine> fEngine;
  TBitmap* fBitmap;
};

namespace {

// The font request for the canvas font in its present state.
bool MakeRequest(TIETextEngine& Engine, const TFont& Font, TIEFontRequest& Request) {
  Request.Name = Font.Name();
  Request.Bold = (Font.Style() & fsBold) != 0;
  Request.Italic = (Font.Style() & fsItalic) != 0;
  Request.Underline = (Font.Style() & fsUnderline) != 0;
  Request.StrikeOut = (Font.Style() & fsStrikeOut) != 0;
  const long long height = Font.Height();
  long long em = height < 0 ? -height : height;
  if (height == 0) em = 11;  // a device font of height 0 takes a default size
  if (height > 0) {
    // A positive height is the character cell: ascent + descent.
    auto file = Engine.ResolveFont(Request.Name, Request.Bold, Request.Italic);
    if (!file) return false;
    em = std::llround(static_cast<double>(height) * file->UnitsPerEm / (file->Ascender - file->Descender));
  }
  Request.EmPixels = static_cast<int>(std::clamp(em, 1LL, static_cast<long long>(kMaxEm)));
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// TIECanvas

TIECanvas::TIECanvas(TCanvas* Canvas, bool AntiAlias, bool UseGDIPlus, TBitmap* Bitmap) {
  fUseGDIPlus = UseGDIPlus && GlobalSettings()->UseGDIPlus();
  if (fUseGDIPlus) LoadGDIPlus();
  fCanvas = Canvas;
  if (fCanvas != nullptr) {
    fPen = std::make_unique<TIEPen>(fCanvas->Pen());
    fBrush = std::make_unique<TIEBrush>(fCanvas->Brush());
  }
  fTextStyling = std::make_unique<TIECanvasTextStyling>();
  fTypographicDrawText = true;

  if (fUseGDIPlus) {
    std::shared_ptr<TIETextEngine> engine;
    {
      const std::lock_guard lock(gTextEngineLock);
      engine = gTextEngine;
    }
    TIEFontRequest request;
    const bool bound = fCanvas != nullptr && engine && MakeRequest(*engine, fCanvas->Font(), request) &&
                       engine->ResolveFont(request.Name, request.Bold, request.Italic) != nullptr;
    if (!bound) {
      fPen.reset();
      fBrush.reset();
      ReleaseGDIPlus(false);
      throw EIEException("Error creating GDI+ object (#" + std::to_string(kTextEngineCreateError) + ")");
    }
    fCanvasHandle = fCanvas;
    fSavedDC = fCanvas->SaveDC();
    fGraphics =
        std::make_unique<TIETextGraphics>(std::move(engine), Bitmap != nullptr ? Bitmap : &fCanvas->Bitmap());
  }

  fSmoothingMode = iesmInvalid;
  fInterpolationMode = ieiiInvalid;
  if (AntiAlias) {
    SetSmoothingMode(iesmAntialias);
    SetTextRendering(ietrTextRenderingHintAntiAlias);
  } else {
    SetSmoothingMode(iesmBestPerformance);
    SetTextRendering(ietrTextRenderingHintSystemDefault);
  }
}

TIECanvas::~TIECanvas() {
  if (fOnDestroy) fOnDestroy(*this);
  fBrush.reset();
  fPen.reset();
  fTextStyling.reset();
  if (fUseGDIPlus && fGraphics) {
    fGraphics.reset();
    // The saved state goes back, but the font, pen and brush keep what the
    // user set on them, as those belong to the DIB canvas's owner.
    const TFont font = fCanvasHandle->Font();
    const TPen pen = fCanvasHandle->Pen();
    const TBrush brush = fCanvasHandle->Brush();
    fCanvasHandle->RestoreDC(fSavedDC);
    fCanvasHandle->Font() = font;
    fCanvasHandle->Pen() = pen;
    fCanvasHandle->Brush() = brush;
    ReleaseGDIPlus(false);
  }
}

void TIECanvas::SetSmoothingMode(TIECanvasSmoothingMode Value) {
  if (Value != fSmoothingMode) fSmoothingMode = Value;
}

void TIECanvas::SetInterpolationMode(TIECanvasInterpolationMode Value) {
  if (Value != fInterpolationMode) fInterpolationMode = Value;
}

void TIECanvas::SetTextRendering(TIETextRenderingHintMode Value) { fTextRendering = Value; }

// --- measuring ---

int TIECanvas::TextWidth(std::u16string_view Text) { return TextExtent(Text).cx; }
int TIECanvas::TextHeight(std::u16string_view Text) { return TextExtent(Text).cy; }

TSize TIECanvas::TextExtent(std::u16string_view Text) {
  return fUseGDIPlus ? MeasureText(Text, 0) : GDITextExtent(Text);
}

TSize TIECanvas::MeasureText(std::u16string_view Text, int Angle) {
  const TSize size = InternalDrawText(Text, 0, 0, 0, 0, true);
  if (Angle % 180 == 0) return size;
  return RotatedExtent(size.cx, size.cy, Angle);
}

namespace {

// The layout box of a rectangle call: (Right - Left + 1) x (Bottom - Top + 1);
// for a turned text the box turned by Angle, so that measuring and turned
// drawing lay the text out alike.
TSize LayoutBoxOf(const TRect& Rect, int Angle) {
  const TSize box{Rect.Right - Rect.Left + 1, Rect.Bottom - Rect.Top + 1};
  if (Angle % 180 == 0 || box.cx <= 0 || box.cy <= 0) return box;
  return RotatedExtent(box.cx, box.cy, Angle);
}

int ClampTo(long long v, int hi) { return static_cast<int>(std::clamp(v, 0LL, static_cast<long long>(hi))); }

// Rect, in the canvas's coordinates, as a rectangle of the target (whose
// origin is the canvas's offX, offY), cut to the target.
TIEClipRect TargetRect(const TRect& Rect, int offX, int offY, const TIEPixelTarget& target) {
  return {ClampTo(static_cast<long long>(Rect.Left) + offX, target.Width),
          ClampTo(static_cast<long long>(Rect.Top) + offY, target.Height),
          ClampTo(static_cast<long long>(Rect.Right) + offX, target.Width),
          ClampTo(static_cast<long long>(Rect.Bottom) + offY, target.Height)};
}

}  // namespace

TSize TIECanvas::MeasureText(std::u16string_view Text, const TRect& BoundingRect, int Angle) {
  const TSize box = LayoutBoxOf(BoundingRect, Angle);
  return RunText(Text, BoundingRect.Left, BoundingRect.Top, box.cx, box.cy, true, 0, &box);
}

int TIECanvas::GDITextWidth(std::u16string_view Text) { return GDIMeasure(Text).cx; }
int TIECanvas::GDITextHeight(std::u16string_view Text) { return GDIMeasure(Text).cy; }
TSize TIECanvas::GDITextExtent(std::u16string_view Text) { return GDIMeasure(Text); }

TSize TIECanvas::GDIMeasure(std::u16string_view Text) {
  if (Text.empty() || fCanvas == nullptr) return {};
  const std::shared_ptr<TIETextEngine> engine = fGraphics ? fGraphics->Engine() : TIETextEngine::Get();
  TIEFontRequest request;
  TIETextLayout layout;
  if (!MakeRequest(*engine, fCanvas->Font(), request) ||
      !LayoutText(engine, request, Text, TIETextMetrics::Device, layout))
    return {};
  const int lineHeight = static_cast<int>(std::lround(layout.Ascent) + std::lround(layout.Descent));
  return {CeilLength(layout.Width()), lineHeight * static_cast<int>(layout.Lines.size())};
}

// --- drawing ---

void TIECanvas::DrawText(std::u16string_view Text, int X, int Y, int Angle) {
  TSize size;
  if (Angle != 0 || fTextStyling->FillGradient != gpgNone) size = MeasureText(Text, Angle);
  if (Angle == 0)
    InternalDrawText(Text, X, Y, size.cx, size.cy, false);
  else
    DrawRotatedText(Text, X, Y, size.cx, size.cy, Angle);
}

void TIECanvas::DrawText(std::u16string_view Text, const TRect& BoundingRect) {
  DrawText(Text, BoundingRect, 0);
}

void TIECanvas::DrawText(std::u16string_view Text, const TRect& BoundingRect, int Angle) {
  const int w = BoundingRect.Right - BoundingRect.Left + 1;
  const int h = BoundingRect.Bottom - BoundingRect.Top + 1;
  const TSize box = LayoutBoxOf(BoundingRect, Angle);
  RunText(Text, BoundingRect.Left, BoundingRect.Top, w, h, false, Angle, &box);
}

void TIECanvas::TextOut(int X, int Y, std::u16string_view Text) {
  if (fUseGDIPlus) {
    DrawText(Text, X, Y, 0);
    fPenPos = {X + TextWidth(Text), Y};
  } else {
    GDITextOut(X, Y, Text);
  }
}

void TIECanvas::TextRect(const TRect& Rect, int X, int Y, std::u16string_view Text) {
  if (fUseGDIPlus)
    DrawText(Text, TRect{X, Y, Rect.Right, Rect.Bottom});
  else
    GDITextRect(Rect, X, Y, Text);
}

void TIECanvas::GDITextOut(int X, int Y, std::u16string_view Text) {
  const TSize size = GDIMeasure(Text);
  const TRect extent{X, Y, X + size.cx, Y + size.cy};
  GDIDraw(Text, X, Y, nullptr, &extent);
  fPenPos = {X + size.cx, Y};
}

void TIECanvas::GDITextRect(const TRect& Rect, int X, int Y, std::u16string_view Text) {
  GDIDraw(Text, X, Y, &Rect, &Rect);
}

int TIECanvas::TextWidth(std::string_view Utf8Text) { return TextWidth(Utf8ToUtf16(Utf8Text)); }
TSize TIECanvas::MeasureText(std::string_view Utf8Text, int Angle) {
  return MeasureText(Utf8ToUtf16(Utf8Text), Angle);
}
void TIECanvas::DrawText(std::string_view Utf8Text, int X, int Y, int Angle) {
  DrawText(Utf8ToUtf16(Utf8Text), X, Y, Angle);
}
void TIECanvas::TextOut(int X, int Y, std::string_view Utf8Text) { TextOut(X, Y, Utf8ToUtf16(Utf8Text)); }

TIETextGraphics* TIECanvas::Binding() {
  if (fGraphics) return fGraphics.get();
  if (!fGDIBinding && fCanvas != nullptr) {
    try {
      fGDIBinding = std::make_unique<TIETextGraphics>(TIETextEngine::Get(), &fCanvas->Bitmap());
    } catch (const EIEException&) {
      return nullptr;  // no rasteriser: text calls measure 0 and draw nothing
    }
  }
  return fGDIBinding.get();
}

TSize TIECanvas::InternalDrawText(std::u16string_view Text, int X, int Y, int W, int H, bool Measure) {
  return RunText(Text, X, Y, W, H, Measure, 0, nullptr);
}

void TIECanvas::DrawRotatedText(std::u16string_view Text, int X, int Y, int W, int H, int Angle) {
  RunText(Text, X, Y, W, H, false, Angle, nullptr);
}

namespace {

// A laid-out text and what its styling adds, for RunText's phases.
struct TTextRun {
  TIETextLayout Layout;
  double Pad = 0;  // kept before and after the text by the default format
  bool Styled = false;
  bool Bordered = false;
  int BorderWidth = 0;
  TIEBoundsF Ink;  // the stroked outlines' bounds (styled text only)
};

// The size drawing the run may cover: its ink or its lines with the padding,
// no larger than the box for the default format.
TSize MeasureRun(const TTextRun& Run, const TSize* Box, bool ClipsToBox) {
  TSize size;
  if (Run.Styled) {
    if (Run.Ink.Right <= Run.Ink.Left) return {};
    size = {CeilLength(Run.Ink.Right - Run.Ink.Left), CeilLength(Run.Ink.Bottom - Run.Ink.Top)};
  } else {
    size = {CeilLength(Run.Layout.Width() + 2 * Run.Pad), CeilLength(Run.Layout.Height())};
  }
  if (ClipsToBox) {
    if (Box->cx > 0) size.cx = std::min(size.cx, Box->cx);
    if (Box->cy > 0) size.cy = std::min(size.cy, Box->cy);
  }
  return size;
}

// Where a run goes on the target: its clip, its layout origin and, for
// turned text, the centre it turns about.
struct TTextPlacement {
  TIEClipRect Clip;
  double OX = 0, OY = 0;
  double CX = 0, CY = 0;
};

// The clip is the whole target, narrowed to the box (X, Y, W, H) for turned
// text and, side by side where the side is given, for the default format in
// a box. Turned text is centred in the box.
TTextPlacement PlaceRun(const TTextRun& Run, int X, int Y, int W, int H, int Angle, bool ClipsToBox,
                        const TIEPixelTarget& Target, int OffX, int OffY) {
  TTextPlacement place;
  place.Clip = {0, 0, Target.Width, Target.Height};
  const double shift = Run.Styled ? static_cast<double>(Run.BorderWidth / 2) : 0.0;
  place.OX = static_cast<double>(X) + OffX + Run.Pad + shift;
  place.OY = static_cast<double>(Y) + OffY + shift;
  const long long left = static_cast<long long>(X) + OffX;
  const long long top = static_cast<long long>(Y) + OffY;
  if (Angle != 0 || (ClipsToBox && W > 0)) {
    place.Clip.Left = ClampTo(left, Target.Width);
    place.Clip.Right = ClampTo(left + W, Target.Width);
  }
  if (Angle != 0 || (ClipsToBox && H > 0)) {
    place.Clip.Top = ClampTo(top, Target.Height);
    place.Clip.Bottom = ClampTo(top + H, Target.Height);
  }
  if (Angle != 0) {
    place.CX = static_cast<double>(left) + W / 2.0;
    place.CY = static_cast<double>(top) + H / 2.0;
    if (Run.Styled) {
      place.OX = place.CX - (Run.Ink.Left + Run.Ink.Right) / 2;
      place.OY = place.CY - (Run.Ink.Top + Run.Ink.Bottom) / 2;
    } else {
      place.OX = place.CX - Run.Layout.Width() / 2;
      place.OY = place.CY - Run.Layout.Height() / 2;
    }
  }
  return place;
}

// The fill of styled text: a gradient over the ink (turning with the
// text), the font colour at the first transparency, or none.
void StyleFill(TIEOutlineStyle& Style, const TIECanvasTextStyling& Styling, const TTextRun& Run,
               const TTextPlacement& Place, TColor FontColor, int Angle) {
  if (Styling.FillGradient != gpgNone) {
    TIETextPaint& paint = Style.FillPaint;
    paint.Gradient = true;
    paint.Color = PaintColor(FontColor, Styling.FillTransparency1);
    paint.Color2 = PaintColor(Styling.FillColor2, Styling.FillTransparency2);
    const GradientGeometry& g =
        kGradients[std::clamp(static_cast<int>(Styling.FillGradient), 0, static_cast<int>(gpgBottomRight))];
    const double left = Place.OX + Run.Ink.Left;
    const double top = Place.OY + Run.Ink.Top;
    const double width = Run.Ink.Right - Run.Ink.Left;
    const double height = Run.Ink.Bottom - Run.Ink.Top;
    paint.X0 = left + g.X0 * width;
    paint.Y0 = top + g.Y0 * height;
    paint.X1 = left + g.X1 * width;
    paint.Y1 = top + g.Y1 * height;
    if (Angle != 0) {
      // The gradient turns with the text.
      const double rad = Angle * 3.14159265358979323846 / 180.0;
      const double c = std::cos(rad);
      const double s = std::sin(rad);
      const double cx = Place.CX;
      const double cy = Place.CY;
      const auto turn = [&](double& x, double& y) {
        const double dx = x - cx;
        const double dy = y - cy;
        x = cx + dx * c + dy * s;
        y = cy - dx * s + dy * c;
      };
      turn(paint.X0, paint.Y0);
      turn(paint.X1, paint.Y1);
    }
  } else if (Styling.FillTransparency1 > 0 && FontColor != clNone) {
    Style.FillPaint.Color = PaintColor(FontColor, Styling.FillTransparency1);
  } else {
    Style.Fill = false;
  }
}

}  // namespace

// The text primitive. Angle 0: the layout box's top left corner at (X, Y).
// Angle ≠ 0: the text's own box is centred in (X, Y, W, H), turned
// counter-clockwise about that centre, and clipped to the box.
// Without Box (the calls at a point) the size does not constrain the text:
// its lines are neither wrapped nor clipped. With Box (the calls with a
// rectangle) the text is laid out in a box of that size: lines wrap at word
// breaks inside its width (less the 1/6 em padding on each side of the
// default format; a word wider than the box breaks between characters);
// the typographic format keeps only the whole lines that fit its height and
// clips nothing, the default format keeps every line and clips to the box.
// A side of 0 or less leaves that direction unbounded. Measuring gives the
// size of what drawing may cover: the laid-out lines, for the default
// format no larger than the box.
TSize TIECanvas::RunText(std::u16string_view Text, int X, int Y, int W, int H, bool Measure, int Angle,
                         const TSize* Box) {
  if (fCanvas == nullptr) return {};
  const TIECanvasTextStyling& styling = *fTextStyling;
  TTextRun run;
  run.Bordered = styling.BorderWidth() > 0 && styling.BorderColor != clNone;
  run.Styled = run.Bordered || styling.FillGradient != gpgNone || styling.FillTransparency1 < 255;
  // The typographic format does not count trailing spaces, so a lone space
  // would measure as nothing.
  if (!run.Styled && Measure && Text == u" ") Text = u"-";
  if (Text.empty()) return {};

  // Layout: the lines, wrapped in the box's width and cut to its height.
  TIETextGraphics* graphics = Binding();
  if (graphics == nullptr) return {};
  const std::shared_ptr<TIETextEngine>& engine = graphics->Engine();
  TIEFontRequest request;
  if (!MakeRequest(*engine, fCanvas->Font(), request)) return {};
  // A string format without the typographic flags keeps 1/6 em before and after the text.
  run.Pad = fTypographicDrawText ? 0.0 : request.EmPixels / 6.0;
  const bool wraps = Box != nullptr && Box->cx > 0;
  const double wrapWidth = wraps ? std::max(Box->cx - 2 * run.Pad, 1e-3) : 0.0;
  if (!LayoutText(engine, request, Text, TIETextMetrics::Typographic, run.Layout, wrapWidth)) return {};
  const bool clipsToBox = Box != nullptr && !fTypographicDrawText;
  if (Box != nullptr && fTypographicDrawText && Box->cy > 0 && run.Layout.LineHeight > 0) {
    const auto fit = static_cast<std::size_t>(std::floor(Box->cy / run.Layout.LineHeight + 1e-9));
    if (run.Layout.Lines.size() > fit) run.Layout.Lines.resize(fit);
    if (run.Layout.Lines.empty()) return {};
  }
  run.BorderWidth = styling.BorderWidth();
  // The path's bounds taken with the border pen: the stroked outlines.
  if (run.Styled)
    run.Ink = LayoutInkBounds(run.Layout, run.Bordered ? styling.BorderWidth() : 0,
                              FreeTypeLineJoin(styling.BorderLineJoin));
  if (Measure) return MeasureRun(run, Box, clipsToBox);

  // Placement on the target.
  TIEPixelTarget target;
  int offX = 0;
  int offY = 0;
  if (!graphics->Target(*fCanvas, target, offX, offY)) return {};
  if (request.EmPixels > kMaxDrawEm) return {};
  const bool antiAlias = fTextRendering != ietrTextRenderingHintSingleBitPerPixelGridFit &&
                         fTextRendering != ietrTextRenderingHintSingleBitPerPixel;
  const TTextPlacement place = PlaceRun(run, X, Y, W, H, Angle, clipsToBox, target, offX, offY);

  // Painting: plain text straight from the glyphs, turned or styled text
  // through its outlines.
  const TColor fontColor = fCanvas->Font().Color();
  const TIEPaintColor opaque = PaintColor(fontColor, 255);
  if (!run.Styled && Angle == 0) {
    TIETextPaint paint;
    paint.Color = opaque;
    if (paint.Color.A != 0)
      DrawLayout(run.Layout, request, place.OX, place.OY, target, place.Clip, paint, antiAlias);
    return {};
  }
  TIEOutlineStyle style;
  style.AngleDegrees = Angle;
  style.CX = place.CX;
  style.CY = place.CY;
  style.Bordered = run.Bordered;
  style.BorderWidth = run.Bordered ? styling.BorderWidth() : 0;
  style.LineJoin = FreeTypeLineJoin(styling.BorderLineJoin);
  style.Border = PaintColor(styling.BorderColor, 255);
  if (!run.Styled) {
    style.FillPaint.Color = opaque;
    style.Fill = opaque.A != 0;
  } else {
    StyleFill(style, styling, run, place, fontColor, Angle);
  }
  DrawLayoutOutlines(run.Layout, place.OX, place.OY, target, place.Clip, style, antiAlias);
  return {};
}

TSize TIECanvas::GDITextOut2(int X, int Y, std::u16string_view Text) {
  TSize size;
  GDIDrawLines(Text, 0, nullptr, 0, X, Y, nullptr, size, true);
  fPenPos = {X + size.cx, Y};
  return size;
}

int TIECanvas::GDITextRectEx(TRect& Rect, std::u16string_view Text, unsigned Format) {
  const bool wraps = (Format & ietfWordBreak) != 0 && (Format & ietfSingleLine) == 0;
  const double wrapWidth = wraps ? std::max(static_cast<double>(Rect.Right) - Rect.Left, 1e-3) : 0.0;
  std::u16string single;
  if ((Format & ietfSingleLine) != 0) {
    single.assign(Text);
    std::replace_if(
        single.begin(), single.end(), [](char16_t c) { return c == u'\n' || c == u'\r'; }, u' ');
    Text = single;
  }
  TSize size;
  const bool calc = (Format & ietfCalcRect) != 0;
  GDIDrawLines(Text, wrapWidth, &Rect, Format, Rect.Left, Rect.Top,
               (Format & ietfNoClip) != 0 ? nullptr : &Rect, size, !calc);
  if (calc) {
    Rect.Right = Rect.Left + size.cx;
    Rect.Bottom = Rect.Top + size.cy;
  }
  return size.cy;
}

// Device-metric lines: every line one device cell (ascent + descent, each
// rounded) below the one before, placed from (X, Y) or, with Place, aligned
// in that rectangle by Format. Size gets the text's size; Draw paints it,
// clipped to Clip when given.
void TIECanvas::GDIDrawLines(std::u16string_view Text, double WrapWidth, const TRect* Place, unsigned Format,
                             int X, int Y, const TRect* Clip, TSize& Size, bool Draw) {
  Size = {};
  if (Text.empty() || fCanvas == nullptr) return;
  TIETextGraphics* graphics = Binding();
  if (graphics == nullptr) return;
  const std::shared_ptr<TIETextEngine>& engine = graphics->Engine();
  TIEFontRequest request;
  TIETextLayout layout;
  if (!MakeRequest(*engine, fCanvas->Font(), request) ||
      !LayoutText(engine, request, Text, TIETextMetrics::Device, layout, WrapWidth))
    return;
  const int cell = static_cast<int>(std::lround(layout.Ascent) + std::lround(layout.Descent));
  const long long height = static_cast<long long>(cell) * static_cast<long long>(layout.Lines.size());
  Size = {CeilLength(layout.Width()), static_cast<int>(std::min<long long>(height, INT_MAX))};
  if (!Draw || request.EmPixels > kMaxDrawEm) return;
  TIEPixelTarget target;
  int offX = 0;
  int offY = 0;
  if (!graphics->Target(*fCanvas, target, offX, offY)) return;
  const TIEClipRect clip = Clip != nullptr ? TargetRect(*Clip, offX, offY, target)
                                           : TIEClipRect{0, 0, target.Width, target.Height};
  double top = static_cast<double>(Y) + offY;
  if (Place != nullptr && (Format & ietfBottom) != 0)
    top = static_cast<double>(Place->Bottom) + offY - static_cast<double>(height);
  else if (Place != nullptr && (Format & ietfVCenter) != 0)
    top = static_cast<double>(Place->Top) + offY +
          std::floor((static_cast<double>(Place->Bottom) - Place->Top - static_cast<double>(height)) / 2);
  TIETextPaint paint;
  paint.Color = PaintColor(fCanvas->Font().Color(), 255);
  if (paint.Color.A == 0) return;
  TIETextLayout one = layout;
  one.Lines.resize(1);
  for (std::size_t li = 0; li < layout.Lines.size(); ++li) {
    one.Lines[0] = std::move(layout.Lines[li]);
    double left = static_cast<double>(X) + offX;
    if (Place != nullptr) {
      const double spare = static_cast<double>(Place->Right) - Place->Left - std::round(one.Lines[0].Width);
      if ((Format & ietfRight) != 0)
        left += spare;
      else if ((Format & ietfCenter) != 0)
        left += std::floor(spare / 2);
    }
    DrawLayout(one, request, left, top + static_cast<double>(li) * cell, target, clip, paint, true);
  }
}

void TIECanvas::GDIDraw(std::u16string_view Text, int X, int Y, const TRect* Clip, const TRect* Fill) {
  if (fCanvas == nullptr) return;
  TIETextGraphics* graphics = Binding();
  TIEPixelTarget target;
  int offX = 0;
  int offY = 0;
  if (graphics == nullptr || !graphics->Target(*fCanvas, target, offX, offY)) return;
  const TIEClipRect clip = Clip != nullptr ? TargetRect(*Clip, offX, offY, target)
                                           : TIEClipRect{0, 0, target.Width, target.Height};
  if (Fill != nullptr && fCanvas->Brush().Style() != bsClear) {
    const TRGB c = TColor2TRGB(fCanvas->Brush().Color());
    const TIEClipRect fill = TargetRect(*Fill, offX, offY, target);
    const int left = std::max(clip.Left, fill.Left);
    const int right = std::min(clip.Right, fill.Right);
    const int top = std::max(clip.Top, fill.Top);
    const int bottom = std::min(clip.Bottom, fill.Bottom);
    for (int y = top; y < bottom; ++y) {
      std::uint8_t* row = target.Row0 + static_cast<std::ptrdiff_t>(y) * target.Stride;
      for (int x = left; x < right; ++x) {
        std::uint8_t* px = row + static_cast<std::ptrdiff_t>(x) * target.BytesPerPixel;
        px[0] = c.b;
        px[1] = c.g;
        px[2] = c.r;
      }
    }
  }
  if (Text.empty()) return;
  const std::shared_ptr<TIETextEngine>& engine = graphics->Engine();
  TIEFontRequest request;
  TIETextLayout layout;
  if (!MakeRequest(*engine, fCanvas->Font(), request) || request.EmPixels > kMaxDrawEm ||
      !LayoutText(engine, request, Text, TIETextMetrics::Device, layout))
    return;
  TIETextPaint paint;
  paint.Color = PaintColor(fCanvas->Font().Color(), 255);
  if (paint.Color.A != 0)
    DrawLayout(layout, request, static_cast<double>(X) + offX, static_cast<double>(Y) + offY, target, clip,
               paint, true);
}

}  // namespace ie
