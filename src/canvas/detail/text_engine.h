// The process-wide text engine behind every canvas: FreeType for glyph
// outlines and coverage, HarfBuzz for shaping, fontconfig for finding a font
// file by family name. Private to the canvas.
//
// Threading: the engine object is shared (std::shared_ptr) by the process-wide
// state and by every thread that has drawn text, so it is never finalised
// while a thread may still use it. Font files and their HarfBuzz objects are
// immutable once made and shared by all threads; FreeType faces and the glyph
// cache are per thread (a face is used by one thread at a time), and creating
// or freeing a face is serialised by the engine's lock as FreeType requires.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct FT_LibraryRec_;
struct hb_blob_t;
struct hb_face_t;
struct hb_font_t;

namespace ie {

/// One resolved font file with the immutable data every thread shares.
struct TIEFontFile {
  int Id = 0;  ///< unique within the engine; keys the per-thread caches
  std::string Path;
  int FaceIndex = 0;
  bool SynthBold = false;    ///< the file is lighter than the bold that was asked for
  bool SynthItalic = false;  ///< the file is upright though italic was asked for
  hb_blob_t* Blob = nullptr;
  hb_face_t* Face = nullptr;
  hb_font_t* Font = nullptr;  ///< scale = units per em: positions come out in font units
  int UnitsPerEm = 2048;
  // Font units (descender negative), from the horizontal metrics HarfBuzz picks.
  int Ascender = 0;
  int Descender = 0;
  int LineGap = 0;
  int UnderlinePosition = 0;  ///< from the baseline, negative below
  int UnderlineThickness = 0;
  int StrikeoutPosition = 0;
  int StrikeoutThickness = 0;

  TIEFontFile() = default;
  TIEFontFile(const TIEFontFile&) = delete;
  TIEFontFile& operator=(const TIEFontFile&) = delete;
  ~TIEFontFile();
};

/// What a text call asks for: the font in its state at the moment of the call.
struct TIEFontRequest {
  std::string Name;
  int EmPixels = 0;  ///< |font height|
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  bool StrikeOut = false;
};

class TIETextEngine : public std::enable_shared_from_this<TIETextEngine> {
 public:
  TIETextEngine();
  ~TIETextEngine();
  TIETextEngine(const TIETextEngine&) = delete;
  TIETextEngine& operator=(const TIETextEngine&) = delete;

  /// The engine in use, loading it on first use (FreeType started, fontconfig
  /// initialised once per process). Thread-safe; never returns null.
  static std::shared_ptr<TIETextEngine> Get();
  /// The engine if it is loaded, else null. Thread-safe.
  static std::shared_ptr<TIETextEngine> Current();
  /// Drops the process-wide reference; holders keep the engine alive until
  /// they let go. The next Get loads a new one. fontconfig stays initialised.
  static void Unload();

  /// The font file for a family name and style: fontconfig's best match, so
  /// an unknown name falls back to a default family. Null only when no
  /// scalable font can be found at all. Thread-safe; results are cached.
  std::shared_ptr<const TIEFontFile> ResolveFont(const std::string& Family, bool Bold, bool Italic);
  /// A font that has a glyph for Codepoint, or null. Thread-safe, cached.
  std::shared_ptr<const TIEFontFile> ResolveFallback(char32_t Codepoint, bool Bold, bool Italic);

  FT_LibraryRec_* Library() const { return fLibrary; }
  /// Serialises FT_New_Face / FT_Done_Face on the shared library.
  std::mutex& FaceLock() { return fFaceLock; }

 private:
  std::shared_ptr<const TIEFontFile> LoadFontFileLocked(const std::string& Path, int Index, bool SynthBold,
                                                        bool SynthItalic);

  FT_LibraryRec_* fLibrary = nullptr;
  std::mutex fFaceLock;
  std::mutex fFontLock;
  int fNextId = 1;
  std::unordered_map<std::string, std::shared_ptr<const TIEFontFile>> fByRequest;
  std::unordered_map<std::string, std::shared_ptr<const TIEFontFile>> fByFile;
  std::unordered_map<std::uint64_t, std::shared_ptr<const TIEFontFile>> fFallbacks;
};

/// One glyph placed on a line; X and Y in pixels from the line's origin
/// (Y grows downwards, 0 is the baseline).
struct TIEPlacedGlyph {
  const TIEFontFile* Font = nullptr;
  std::uint32_t Glyph = 0;
  double X = 0;
  double Y = 0;
};

struct TIETextLine {
  std::vector<TIEPlacedGlyph> Glyphs;
  double Width = 0;  ///< advance width without trailing spaces
};

/// A laid-out text: lines top to bottom, metrics of the primary font in pixels.
/// The fonts it refers to belong to Engine, which the caller keeps alive
/// (copying no shared pointers per call keeps threads off shared counters).
struct TIETextLayout {
  TIETextEngine* Engine = nullptr;
  std::vector<TIETextLine> Lines;
  double Em = 0;
  double Ascent = 0;
  double Descent = 0;  ///< positive
  double LineHeight = 0;
  double UnderlinePosition = 0;  ///< below the baseline, positive
  double UnderlineThickness = 0;
  double StrikeoutPosition = 0;  ///< above the baseline, positive
  double StrikeoutThickness = 0;
  bool SynthBold = false;
  bool SynthItalic = false;

  double Width() const;
  double Height() const { return LineHeight * static_cast<double>(Lines.size()); }
};

/// How advances are measured.
enum class TIETextMetrics {
  Typographic,  ///< shaped design advances with kerning, trailing spaces not counted
  Device,       ///< whole-pixel advances per glyph, no kerning, trailing spaces counted
};

/// Shapes Text (UTF-16) with the requested font. Lines break at LF (a CR
/// before it is dropped). Characters missing from the font come from a
/// fallback font that has them, or show the font's missing-glyph box.
/// WrapWidth > 0 also breaks lines so that none is wider (trailing spaces
/// not counted): after spaces or a hyphen inside a word, or inside a word
/// wider than WrapWidth, but
/// never before a line's first cluster. Returns false (and an empty layout)
/// when no font can be resolved.
bool LayoutText(const std::shared_ptr<TIETextEngine>& Engine, const TIEFontRequest& Request,
                std::u16string_view Text, TIETextMetrics Metrics, TIETextLayout& Layout,
                double WrapWidth = 0);

/// A non-owning view of 24-bit BGR or 32-bit BGRA rows. Row y starts at
/// Row0 + y * Stride (Stride may be negative for bottom-up storage).
struct TIEPixelTarget {
  std::uint8_t* Row0 = nullptr;
  std::ptrdiff_t Stride = 0;
  int Width = 0;
  int Height = 0;
  int BytesPerPixel = 3;
};

/// Integer clip rectangle, right and bottom exclusive.
struct TIEClipRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
};

/// A colour with alpha, 0..255 per channel.
struct TIEPaintColor {
  std::uint8_t R = 0, G = 0, B = 0, A = 255;
};

/// How the coverage of a text is painted.
struct TIETextPaint {
  TIEPaintColor Color;
  bool Gradient = false;
  TIEPaintColor Color2;
  // Gradient in target pixels: colour 1 at P0, colour 2 at P1; beyond them
  // the ramp repeats mirrored (tile-flip), so P0 → P1 → P0 → ...
  double X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
};

/// Anti-aliased (or thresholded, AntiAlias false) plain drawing of a layout
/// with its first line's top left corner at (X, Y) of Target: glyph coverage
/// from the calling thread's glyph cache, blended with Paint. Clipped to Clip
/// and to the target.
void DrawLayout(const TIETextLayout& Layout, const TIEFontRequest& Request, double X, double Y,
                const TIEPixelTarget& Target, const TIEClipRect& Clip, const TIETextPaint& Paint,
                bool AntiAlias);

/// Outline drawing for styled or rotated text: the layout's outlines placed
/// with the first line's top left at (X, Y), then rotated by AngleDegrees
/// (counter-clockwise on the page) around (CX, CY). With BorderWidth > 0 the
/// outlines are first stroked (join as FreeType's FT_Stroker_LineJoin value)
/// and painted with Border; then, if Fill is set, filled with FillPaint.
struct TIEOutlineStyle {
  double AngleDegrees = 0;
  double CX = 0, CY = 0;
  double BorderWidth = 0;
  int LineJoin = 0;
  bool Bordered = false;
  TIEPaintColor Border;
  bool Fill = true;
  TIETextPaint FillPaint;
};
void DrawLayoutOutlines(const TIETextLayout& Layout, double X, double Y, const TIEPixelTarget& Target,
                        const TIEClipRect& Clip, const TIEOutlineStyle& Style, bool AntiAlias);

/// Ink bounds of the layout's outlines with the first line's top left at
/// (0, 0), in pixels, before any rotation; with BorderWidth > 0 the bounds of
/// the outlines stroked that wide (joins as in TIEOutlineStyle). Text without
/// ink gives all zeros.
struct TIEBoundsF {
  double Left = 0, Top = 0, Right = 0, Bottom = 0;
};
TIEBoundsF LayoutInkBounds(const TIETextLayout& Layout, double BorderWidth = 0, int LineJoin = 0);

/// Drops the calling thread's faces and glyph cache (they are rebuilt on
/// demand). Used by tests and benchmarks to start cold.
void ClearThreadTextCache();

}  // namespace ie
