// Painting text coverage into a pixel target: plain glyph coverage, stroked
// and filled outlines, gradients, and the ink bounds of a layout.
#include "canvas/detail/text_engine.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_GLYPH_H
#include FT_OUTLINE_H
#include FT_STROKER_H
#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include <imaging/core/types.h>

#include "canvas/detail/glyph_cache.h"

namespace ie {

using textcache::CachedGlyph;

namespace {

// Projects the point onto the line from (X0, Y0) to (X1, Y1). t is the dot product with that
// direction divided by its squared length, so t is 0 at the first point and 1 at the second. A
// zero-length segment gives t = 0, which is the first colour everywhere.
TIEPaintColor GradientAt(const TIETextPaint& paint, double x, double y) {
  const double dx = paint.X1 - paint.X0;
  const double dy = paint.Y1 - paint.Y0;
  const double len2 = dx * dx + dy * dy;
  double t = len2 > 0 ? ((x - paint.X0) * dx + (y - paint.Y0) * dy) / len2 : 0.0;
  // Tile-flip: the ramp repeats mirrored in both directions.
  t = std::fmod(std::fabs(t), 2.0);
  // Example: with X0 = 0, X1 = 10 and equal Y, x = 15 gives t = 1.5, which is kept by fmod and
  // then folded to 0.5. x = -5 gives t = -0.5, and fabs makes that 0.5 too.
  if (t > 1.0) t = 2.0 - t;
  // Channels are promoted to int before subtracting, so b < a works. For example, a = 200, b = 100
  // and t = 0.25 give 175 after rounding.
  const auto mix = [t](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(std::lround(a + (b - a) * t));
  };
  return {mix(paint.Color.R, paint.Color2.R), mix(paint.Color.G, paint.Color2.G),
          mix(paint.Color.B, paint.Color2.B), mix(paint.Color.A, paint.Color2.A)};
}

// Writes the blue byte first, then green, then red, and leaves any fourth byte of the pixel as it
// was. Below full alpha it takes a weighted average, rounded by +127. For example, px = 0, colour
// 255 and alpha 128 give 32767 / 255 = 128.
inline void BlendPixel(std::uint8_t* px, const TIEPaintColor& c, unsigned alpha) {
  if (alpha >= 255) {
    px[0] = c.B;
    px[1] = c.G;
    px[2] = c.R;
    return;
  }
  const unsigned inv = 255 - alpha;
  px[0] = static_cast<std::uint8_t>((px[0] * inv + c.B * alpha + 127) / 255);
  px[1] = static_cast<std::uint8_t>((px[1] * inv + c.G * alpha + 127) / 255);
  px[2] = static_cast<std::uint8_t>((px[2] * inv + c.R * alpha + 127) / 255);
}

// Bpp is a template constant, so the pixel step is fixed at compile time. The caller has already
// clipped [left, right) x [top, bottom), and the coverage index is offset by the map's origin (X0,
// Y0).
template <int Bpp>
void BlendSolid(const std::uint8_t* coverage, std::ptrdiff_t pitch, long long X0, long long Y0,
                long long left, long long top, long long right, long long bottom,
                const TIEPixelTarget& target, const TIEPaintColor& color) {
  const unsigned a = color.A;
  for (long long y = top; y < bottom; ++y) {
    std::uint8_t* px = target.Row0 + static_cast<std::ptrdiff_t>(y) * target.Stride + left * Bpp;
    const std::uint8_t* src = coverage + static_cast<std::ptrdiff_t>(y - Y0) * pitch + (left - X0);
    for (long long n = right - left; n > 0; --n, px += Bpp, ++src) {
      const unsigned c = *src;
      if (c == 0) continue;
      // An opaque colour passes coverage straight through as alpha. Otherwise coverage is scaled
      // by the colour's alpha with rounding, so coverage 255 with A = 128 blends at 128.
      BlendPixel(px, color, a == 255 ? c : (c * a + 127) / 255);
    }
  }
}

// Blends a coverage map whose top left pixel lands at (X0, Y0) of the target.
void BlendCoverage(const std::uint8_t* coverage, std::ptrdiff_t pitch, int width, int rows, long long X0,
                   long long Y0, const TIEPixelTarget& target, const TIEClipRect& clip,
                   const TIETextPaint& paint, bool antiAlias) {
  // The visible area is the intersection of the map [X0, X0 + width) x [Y0, Y0 + rows), the target
  // and the clip, with Right and Bottom exclusive. long long keeps a far-off origin plus the width
  // from overflowing int.
  const long long left = std::max({X0, 0LL, static_cast<long long>(clip.Left)});
  const long long top = std::max({Y0, 0LL, static_cast<long long>(clip.Top)});
  const long long right =
      std::min({X0 + width, static_cast<long long>(target.Width), static_cast<long long>(clip.Right)});
  const long long bottom =
      std::min({Y0 + rows, static_cast<long long>(target.Height), static_cast<long long>(clip.Bottom)});
  if (left >= right || top >= bottom) return;
  // BlendSolid also scales by the colour's alpha, so any non-gradient, anti-aliased paint takes
  // this path, including a translucent one.
  if (!paint.Gradient && antiAlias) {
    // The common case, an opaque solid colour: a tight loop per pixel size.
    if (target.BytesPerPixel == 3)
      BlendSolid<3>(coverage, pitch, X0, Y0, left, top, right, bottom, target, paint.Color);
    else
      BlendSolid<4>(coverage, pitch, X0, Y0, left, top, right, bottom, target, paint.Color);
    return;
  }
  // General path: the gradient is sampled at each pixel centre (+0.5). Without anti-aliasing,
  // coverage is cut at 128 to fully on or off. The effective alpha is coverage times the colour's
  // alpha.
  const int bpp = target.BytesPerPixel;
  for (long long y = top; y < bottom; ++y) {
    std::uint8_t* row = target.Row0 + static_cast<std::ptrdiff_t>(y) * target.Stride;
    const std::uint8_t* src = coverage + static_cast<std::ptrdiff_t>(y - Y0) * pitch;
    for (long long x = left; x < right; ++x) {
      unsigned c = src[x - X0];
      if (!antiAlias) c = c >= 128 ? 255 : 0;
      if (c == 0) continue;
      const TIEPaintColor color =
          paint.Gradient ? GradientAt(paint, static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5)
                         : paint.Color;
      const unsigned alpha = (c * color.A + 127) / 255;
      if (alpha != 0) BlendPixel(row + static_cast<std::ptrdiff_t>(x) * bpp, color, alpha);
    }
  }
}

// Used for underline and strikeout. One row of full coverage is reused for every row by passing
// pitch 0. Both edges are rounded, so x = 10.4 and width 5.3 give x0 = 10, end 16, w = 6. Height
// is at least one pixel, and a non-positive w or one above 2^20 draws nothing.
void BlendRect(double x, double y, double width, double height, const TIEPixelTarget& target,
               const TIEClipRect& clip, const TIETextPaint& paint, bool antiAlias) {
  const long long x0 = std::llround(x);
  const long long y0 = std::llround(y);
  const long long w = std::llround(x + width) - x0;
  const long long h = std::max(1LL, std::llround(height));
  if (w <= 0 || w > (1LL << 20)) return;
  const std::vector<std::uint8_t> full(static_cast<std::size_t>(w), 255);
  BlendCoverage(full.data(), 0, static_cast<int>(w), static_cast<int>(h), x0, y0, target, clip, paint,
                antiAlias);
}

// A glyph whose origin lies this far outside the target cannot touch it.
bool FarOutside(double x, double y, double em, const TIEPixelTarget& target) {
  // The margin is four em plus four pixels beyond each edge of the target.
  const double margin = 4 * em + 4;
  return x < -margin || y < -margin || x > target.Width + margin || y > target.Height + margin;
}

// Frees an FT_Glyph when its owning GlyphPtr goes out of scope.
struct GlyphDeleter {
  void operator()(FT_Glyph g) const { FT_Done_Glyph(g); }
};
using GlyphPtr = std::unique_ptr<FT_GlyphRec_, GlyphDeleter>;

// Releases a stroker held in a unique_ptr.
struct StrokerDeleter {
  void operator()(FT_Stroker s) const { FT_Stroker_Done(s); }
};

}  // namespace

// Each line's baseline is Y plus the ascent plus the line index times the line height. Glyph X and
// Y are offsets from that pen origin. The thread's cache is bound to the layout's engine before
// any lookup. Lines are drawn in order, with each line's decorations after its glyphs.
void DrawLayout(const TIETextLayout& Layout, const TIEFontRequest& Request, double X, double Y,
                const TIEPixelTarget& Target, const TIEClipRect& Clip, const TIETextPaint& Paint,
                bool AntiAlias) {
  if (Layout.Engine == nullptr || Target.Row0 == nullptr || Target.Width <= 0 || Target.Height <= 0) return;
  textcache::ThreadTextCache& cache = ThisThreadTextCache();
  cache.Bind(Layout.Engine);
  const int em = static_cast<int>(Layout.Em);
  for (std::size_t li = 0; li < Layout.Lines.size(); ++li) {
    const TIETextLine& line = Layout.Lines[li];
    const double baseline = Y + Layout.Ascent + static_cast<double>(li) * Layout.LineHeight;
    for (const TIEPlacedGlyph& g : line.Glyphs) {
      const double gx = X + g.X;
      const double gy = baseline + g.Y;
      if (FarOutside(gx, gy, Layout.Em, Target)) continue;
      // Glyph origins snap to a quarter pixel; each phase has its own bitmap.
      const long long qx = std::llround(gx * 4);
      const long long qy = std::llround(gy * 4);
      const CachedGlyph* cg =
          cache.Glyph(*g.Font, em, g.Glyph, static_cast<int>(qx & 3), static_cast<int>(qy & 3));
      // Glyphs with no coverage, such as a space, have nothing to blend.
      if (cg == nullptr || cg->Coverage.empty()) continue;
      // Left is the bitmap's offset from the origin, and Top is measured upwards from the
      // baseline, so it is subtracted on the y-down page.
      BlendCoverage(cg->Coverage.data(), cg->Width, cg->Width, cg->Rows, (qx >> 2) + cg->Left,
                    (qy >> 2) - cg->Top, Target, Clip, Paint, AntiAlias);
    }
    // UnderlinePosition was negated when the layout was built, so it already points down and is
    // added. The bar is centred on it, and its length is line.Width, which leaves out trailing
    // spaces unless device metrics were used.
    if (Request.Underline)
      BlendRect(X, baseline + Layout.UnderlinePosition - Layout.UnderlineThickness / 2, line.Width,
                Layout.UnderlineThickness, Target, Clip, Paint, AntiAlias);
    // StrikeoutPosition counts upwards from the baseline, so it is subtracted. The bar is centred
    // on it by half its thickness.
    if (Request.StrikeOut)
      BlendRect(X, baseline - Layout.StrikeoutPosition - Layout.StrikeoutThickness / 2, line.Width,
                Layout.StrikeoutThickness, Target, Clip, Paint, AntiAlias);
  }
}

// Each glyph origin is rotated by AngleDegrees about (CX, CY), and the outline is turned by the
// same angle and moved there. FreeType renders it to a fresh bitmap, first stroked for the border
// and then plain for the fill, with no caching.
void DrawLayoutOutlines(const TIETextLayout& Layout, double X, double Y, const TIEPixelTarget& Target,
                        const TIEClipRect& Clip, const TIEOutlineStyle& Style, bool AntiAlias) {
  if (Layout.Engine == nullptr || Target.Row0 == nullptr || Target.Width <= 0 || Target.Height <= 0) return;
  textcache::ThreadTextCache& cache = ThisThreadTextCache();
  cache.Bind(Layout.Engine);
  const int em = static_cast<int>(Layout.Em);
  const double rad = Style.AngleDegrees * 3.14159265358979323846 / 180.0;
  const double c = std::cos(rad);
  const double s = std::sin(rad);
  // Page y grows downwards and FreeType's upwards; in FreeType's frame a
  // counter-clockwise turn on the page is the usual rotation matrix.
  FT_Matrix m{std::lround(c * 65536), std::lround(-s * 65536), std::lround(s * 65536),
              std::lround(c * 65536)};

  // Exists only when a border is drawn; it frees itself on every return.
  std::unique_ptr<FT_StrokerRec_, StrokerDeleter> stroker;
  const bool bordered = Style.Bordered && Style.BorderWidth > 0;
  if (bordered) {
    FT_Stroker raw = nullptr;
    if (FT_Stroker_New(Layout.Engine->Library(), &raw) != 0) return;
    stroker.reset(raw);
    // The radius is in 26.6 units: BorderWidth * 32 is half the width times 64, so the whole
    // stroke is BorderWidth pixels wide. The miter limit 10 << 16 is 10.0 in 16.16.
    FT_Stroker_Set(raw, std::lround(Style.BorderWidth * 32), FT_STROKER_LINECAP_BUTT,
                   static_cast<FT_Stroker_LineJoin>(Style.LineJoin), 10 << 16);
  }
  // Only the border colour is set here; the rest of this paint is left as constructed.
  TIETextPaint borderPaint;
  borderPaint.Color = Style.Border;

  // The outline goes under the fill, as a path is first stroked, then filled.
  for (int pass = bordered ? 0 : 1; pass < (Style.Fill ? 2 : 1); ++pass) {
    for (std::size_t li = 0; li < Layout.Lines.size(); ++li) {
      const double baseline = Y + Layout.Ascent + static_cast<double>(li) * Layout.LineHeight;
      for (const TIEPlacedGlyph& g : Layout.Lines[li].Glyphs) {
        const double ox = X + g.X - Style.CX;
        const double oy = baseline + g.Y - Style.CY;
        // This rotates the origin about the centre. At 90 degrees (c = 0, s = 1), a point 10
        // pixels right of the centre lands at (CX, CY - 10), above it on the page.
        const double px = Style.CX + ox * c + oy * s;
        const double py = Style.CY - ox * s + oy * c;
        // The margin grows by the border width so the edges of a thick stroke are not dropped.
        if (FarOutside(px, py, Layout.Em + Style.BorderWidth, Target)) continue;
        // FT_Get_Glyph below makes a separate glyph from the slot, and that copy is what gets
        // stroked and transformed.
        FT_GlyphSlot slot = cache.LoadOutline(*g.Font, em, g.Glyph, nullptr);
        if (slot == nullptr) continue;
        FT_Glyph raw = nullptr;
        if (FT_Get_Glyph(slot, &raw) != 0) continue;
        // With destroy set, FT_Glyph_Stroke replaces raw with the stroked glyph on success. On
        // failure raw still needs freeing.
        if (pass == 0 && FT_Glyph_Stroke(&raw, stroker.get(), 1) != 0) {
          FT_Done_Glyph(raw);
          continue;
        }
        // The offset is in 26.6 with y negated, turning the page's y-down into FreeType's y-up.
        // The transform applies the matrix and then this shift, so the glyph turns about its own
        // origin and is moved to (px, py).
        FT_Vector delta{std::lround(px * 64), std::lround(-py * 64)};
        FT_Glyph_Transform(raw, &m, &delta);
        // With destroy set, the outline glyph is replaced by a bitmap glyph, and raw then points
        // to it.
        if (FT_Glyph_To_Bitmap(&raw, FT_RENDER_MODE_NORMAL, nullptr, 1) != 0) {
          FT_Done_Glyph(raw);
          continue;
        }
        const GlyphPtr glyph(raw);
        const auto* bitmapGlyph = reinterpret_cast<FT_BitmapGlyph>(glyph.get());
        const FT_Bitmap& bm = bitmapGlyph->bitmap;
        if (bm.buffer == nullptr || bm.width == 0 || bm.rows == 0) continue;
        // A negative pitch stores rows bottom-up, so the top row is the last one in memory and
        // each step by the pitch moves down.
        const std::uint8_t* first =
            bm.pitch >= 0 ? bm.buffer : bm.buffer + static_cast<std::ptrdiff_t>(bm.rows - 1) * (-bm.pitch);
        // The bitmap's left and top already include the shift to (px, py), so they are page
        // pixels. Top is negated for y-down.
        BlendCoverage(first, bm.pitch, static_cast<int>(bm.width), static_cast<int>(bm.rows),
                      bitmapGlyph->left, -static_cast<long long>(bitmapGlyph->top), Target, Clip,
                      pass == 0 ? borderPaint : Style.FillPaint, AntiAlias);
      }
    }
  }
}

// Bounds are relative to the layout's origin, the top of the first line. They use control boxes,
// unrotated. Glyphs with empty outlines are skipped, and with no glyph the default bounds come
// back.
TIEBoundsF LayoutInkBounds(const TIETextLayout& Layout, double BorderWidth, int LineJoin) {
  TIEBoundsF bounds;
  if (Layout.Engine == nullptr) return bounds;
  textcache::ThreadTextCache& cache = ThisThreadTextCache();
  cache.Bind(Layout.Engine);
  std::unique_ptr<FT_StrokerRec_, StrokerDeleter> stroker;
  if (BorderWidth > 0) {
    FT_Stroker raw = nullptr;
    if (FT_Stroker_New(Layout.Engine->Library(), &raw) != 0) return bounds;
    stroker.reset(raw);
    FT_Stroker_Set(raw, std::lround(BorderWidth * 32), FT_STROKER_LINECAP_BUTT,
                   static_cast<FT_Stroker_LineJoin>(LineJoin), 10 << 16);
  }
  const int em = static_cast<int>(Layout.Em);
  bool any = false;
  for (std::size_t li = 0; li < Layout.Lines.size(); ++li) {
    // Same line spacing as drawing, but without the X, Y offset.
    const double baseline = Layout.Ascent + static_cast<double>(li) * Layout.LineHeight;
    for (const TIEPlacedGlyph& g : Layout.Lines[li].Glyphs) {
      FT_GlyphSlot slot = cache.LoadOutline(*g.Font, em, g.Glyph, nullptr);
      if (slot == nullptr || slot->outline.n_points == 0) continue;
      FT_BBox box;
      if (stroker) {
        FT_Glyph raw = nullptr;
        if (FT_Get_Glyph(slot, &raw) != 0) continue;
        if (FT_Glyph_Stroke(&raw, stroker.get(), 1) != 0) {
          FT_Done_Glyph(raw);
          continue;
        }
        const GlyphPtr glyph(raw);
        // With FT_GLYPH_BBOX_UNSCALED the box stays in 26.6 units, the same as the unstroked
        // outline's control box, hence the / 64 below.
        FT_Glyph_Get_CBox(glyph.get(), FT_GLYPH_BBOX_UNSCALED, &box);
      } else {
        FT_Outline_Get_CBox(&slot->outline, &box);
      }
      const double left = g.X + box.xMin / 64.0;
      const double right = g.X + box.xMax / 64.0;
      // FreeType's y grows upwards, so yMax gives the top on the page and yMin the bottom.
      const double top = baseline + g.Y - box.yMax / 64.0;
      const double bottom = baseline + g.Y - box.yMin / 64.0;
      if (!any) {
        bounds = {left, top, right, bottom};
        any = true;
      } else {
        bounds = {std::min(bounds.Left, left), std::min(bounds.Top, top), std::max(bounds.Right, right),
                  std::max(bounds.Bottom, bottom)};
      }
    }
  }
  return bounds;
}

}  // namespace ie
