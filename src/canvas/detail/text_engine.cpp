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

namespace ie {

// ---------------------------------------------------------------------------
// Process-wide state

namespace {

std::mutex gEngineLock;
std::shared_ptr<TIETextEngine> gEngine;
bool gFontconfigReady = false;

// HarfBuzz fills some process-wide tables on first use (the default
// language, the shaper list, the Unicode functions) with lock-free code.
// Shaping once under the engine lock orders that before any thread's own
// shaping, which then only reads those tables.
void PrepareHarfBuzz() {
  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_utf8(buffer, "a", 1, 0, 1);
  hb_buffer_guess_segment_properties(buffer);
  hb_shape(hb_font_get_empty(), buffer, nullptr, 0);
  hb_buffer_destroy(buffer);
}

// Caller holds gEngineLock. fontconfig is initialised once and never
// finalised: another user in the process (the Qt window) may hold its
// configuration until the very end.
std::shared_ptr<TIETextEngine> LoadEngineLocked() {
  if (!gFontconfigReady) {
    if (FcInit() == FcFalse) throw EIEException("fontconfig could not be initialised");
    PrepareHarfBuzz();
    gFontconfigReady = true;
  }
  if (!gEngine) gEngine = std::make_shared<TIETextEngine>();
  return gEngine;
}

struct FcPatternDeleter {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FcFontSetDeleter {
  void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
};
struct FcCharSetDeleter {
  void operator()(FcCharSet* s) const { FcCharSetDestroy(s); }
};
using FcPatternPtr = std::unique_ptr<FcPattern, FcPatternDeleter>;

// Describes what a fontconfig match returned: file, index and whether the
// requested bold or italic has to be made up.
struct FcChoice {
  std::string Path;
  int Index = 0;
  bool SynthBold = false;
  bool SynthItalic = false;
};

bool ChoiceFromPattern(FcPattern* font, bool Bold, bool Italic, FcChoice& out) {
  FcChar8* file = nullptr;
  if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || file == nullptr) return false;
  int index = 0;
  FcPatternGetInteger(font, FC_INDEX, 0, &index);
  int weight = FC_WEIGHT_REGULAR;
  FcPatternGetInteger(font, FC_WEIGHT, 0, &weight);
  int slant = FC_SLANT_ROMAN;
  FcPatternGetInteger(font, FC_SLANT, 0, &slant);
  out.Path = reinterpret_cast<const char*>(file);
  out.Index = index;
  out.SynthBold = Bold && weight < FC_WEIGHT_DEMIBOLD;
  out.SynthItalic = Italic && slant == FC_SLANT_ROMAN;
  return true;
}

FcPatternPtr RequestPattern(const char* Family, bool Bold, bool Italic) {
  FcPatternPtr pattern(FcPatternCreate());
  if (Family != nullptr && *Family != '\0')
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(Family));
  FcPatternAddInteger(pattern.get(), FC_WEIGHT, Bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(pattern.get(), FC_SLANT, Italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
  FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  return pattern;
}

int Metric(hb_font_t* font, hb_ot_metrics_tag_t tag) {
  hb_position_t v = 0;
  hb_ot_metrics_get_position_with_fallback(font, tag, &v);
  return v;
}

}  // namespace

TIEFontFile::~TIEFontFile() {
  hb_font_destroy(Font);
  hb_face_destroy(Face);
  hb_blob_destroy(Blob);
}

TIETextEngine::TIETextEngine() {
  if (FT_Init_FreeType(&fLibrary) != 0) {
    fLibrary = nullptr;
    throw EIEException("FreeType could not be initialised");
  }
}

TIETextEngine::~TIETextEngine() { FT_Done_FreeType(fLibrary); }

std::shared_ptr<TIETextEngine> TIETextEngine::Get() {
  const std::lock_guard lock(gEngineLock);
  return LoadEngineLocked();
}

std::shared_ptr<TIETextEngine> TIETextEngine::Current() {
  const std::lock_guard lock(gEngineLock);
  return gEngine;
}

void TIETextEngine::Unload() {
  std::shared_ptr<TIETextEngine> last;
  {
    const std::lock_guard lock(gEngineLock);
    last.swap(gEngine);
  }
  // `last` lets go outside the lock: if it was the final holder the engine
  // and its FreeType library end here.
}

std::shared_ptr<const TIEFontFile> TIETextEngine::LoadFontFileLocked(const std::string& Path, int Index,
                                                                     bool SynthBold, bool SynthItalic) {
  const std::string key =
      Path + '\n' + std::to_string(Index) + (SynthBold ? "b" : "") + (SynthItalic ? "i" : "");
  if (auto it = fByFile.find(key); it != fByFile.end()) return it->second;

  auto file = std::make_shared<TIEFontFile>();
  file->Path = Path;
  file->FaceIndex = Index;
  file->SynthBold = SynthBold;
  file->SynthItalic = SynthItalic;
  file->Blob = hb_blob_create_from_file_or_fail(Path.c_str());
  if (file->Blob == nullptr) return fByFile[key] = nullptr;
  // Only outline fonts serve: the canvas scales to any em height.
  {
    const std::lock_guard faceLock(fFaceLock);
    unsigned length = 0;
    const char* data = hb_blob_get_data(file->Blob, &length);
    FT_Face probe = nullptr;
    if (FT_New_Memory_Face(fLibrary, reinterpret_cast<const FT_Byte*>(data), static_cast<FT_Long>(length),
                           Index, &probe) != 0)
      return fByFile[key] = nullptr;
    const bool scalable = FT_IS_SCALABLE(probe);
    FT_Done_Face(probe);
    if (!scalable) return fByFile[key] = nullptr;
  }
  file->Face = hb_face_create(file->Blob, static_cast<unsigned>(Index));
  file->UnitsPerEm = static_cast<int>(hb_face_get_upem(file->Face));
  if (file->UnitsPerEm <= 0) file->UnitsPerEm = 2048;
  file->Font = hb_font_create(file->Face);
  hb_font_set_scale(file->Font, file->UnitsPerEm, file->UnitsPerEm);
  file->Ascender = Metric(file->Font, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER);
  file->Descender = Metric(file->Font, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER);
  file->LineGap = Metric(file->Font, HB_OT_METRICS_TAG_HORIZONTAL_LINE_GAP);
  file->UnderlinePosition = Metric(file->Font, HB_OT_METRICS_TAG_UNDERLINE_OFFSET);
  file->UnderlineThickness = Metric(file->Font, HB_OT_METRICS_TAG_UNDERLINE_SIZE);
  file->StrikeoutPosition = Metric(file->Font, HB_OT_METRICS_TAG_STRIKEOUT_OFFSET);
  file->StrikeoutThickness = Metric(file->Font, HB_OT_METRICS_TAG_STRIKEOUT_SIZE);
  if (file->Ascender - file->Descender <= 0) {
    file->Ascender = file->UnitsPerEm * 4 / 5;
    file->Descender = -file->UnitsPerEm / 5;
  }
  // From here on the HarfBuzz objects are only read, from any thread.
  hb_font_make_immutable(file->Font);
  file->Id = fNextId++;
  return fByFile[key] = std::move(file);
}

std::shared_ptr<const TIEFontFile> TIETextEngine::ResolveFont(const std::string& Family, bool Bold,
                                                              bool Italic) {
  const std::string key = Family + '\n' + (Bold ? 'b' : '-') + (Italic ? 'i' : '-');
  const std::lock_guard lock(fFontLock);
  if (auto it = fByRequest.find(key); it != fByRequest.end()) return it->second;

  std::shared_ptr<const TIEFontFile> result;
  // The asked-for family first (fontconfig substitutes aliases such as a
  // metric-compatible family, else its best match), then generic families.
  for (const char* family : {Family.c_str(), "serif", "sans-serif"}) {
    FcPatternPtr pattern = RequestPattern(family, Bold, Italic);
    FcResult res = FcResultNoMatch;
    FcPatternPtr match(FcFontMatch(nullptr, pattern.get(), &res));
    FcChoice choice;
    if (match && ChoiceFromPattern(match.get(), Bold, Italic, choice))
      result = LoadFontFileLocked(choice.Path, choice.Index, choice.SynthBold, choice.SynthItalic);
    if (result) break;
  }
  fByRequest[key] = result;
  return result;
}

std::shared_ptr<const TIEFontFile> TIETextEngine::ResolveFallback(char32_t Codepoint, bool Bold,
                                                                  bool Italic) {
  const std::lock_guard lock(fFontLock);
  const std::uint64_t key =
      static_cast<std::uint64_t>(Codepoint) | (Bold ? 1ULL << 32 : 0) | (Italic ? 1ULL << 33 : 0);
  if (auto it = fFallbacks.find(key); it != fFallbacks.end()) return it->second;

  std::shared_ptr<const TIEFontFile> result;
  FcPatternPtr pattern = RequestPattern(nullptr, Bold, Italic);
  std::unique_ptr<FcCharSet, FcCharSetDeleter> wanted(FcCharSetCreate());
  FcCharSetAddChar(wanted.get(), Codepoint);
  FcPatternAddCharSet(pattern.get(), FC_CHARSET, wanted.get());
  FcResult res = FcResultNoMatch;
  std::unique_ptr<FcFontSet, FcFontSetDeleter> fonts(
      FcFontSort(nullptr, pattern.get(), FcTrue, nullptr, &res));
  for (int i = 0; fonts && i < fonts->nfont && !result; ++i) {
    FcCharSet* charset = nullptr;
    if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &charset) != FcResultMatch ||
        !FcCharSetHasChar(charset, Codepoint))
      continue;
    FcChoice choice;
    if (!ChoiceFromPattern(fonts->fonts[i], Bold, Italic, choice)) continue;
    auto file = LoadFontFileLocked(choice.Path, choice.Index, choice.SynthBold, choice.SynthItalic);
    hb_codepoint_t glyph = 0;
    if (file && hb_font_get_nominal_glyph(file->Font, Codepoint, &glyph)) result = file;
  }
  fFallbacks[key] = result;
  return result;
}

// ---------------------------------------------------------------------------
// Per-thread faces and glyph cache

namespace {

struct CachedGlyph {
  int Left = 0;  // from the pen position to the first column
  int Top = 0;   // from the baseline up to the first row
  int Width = 0;
  int Rows = 0;
  std::vector<std::uint8_t> Coverage;  // Width × Rows, pitch = Width
};

// Font files live as long as their engine, which the cache holds.
struct ThreadFace {
  FT_Face Face = nullptr;
  int Em = 0;
};

// Glyph bitmaps up to this em size are cached; larger ones are rendered per call.
constexpr int kMaxCachedEm = 512;
constexpr std::size_t kMaxCacheBytes = 16u << 20;

class ThreadTextCache {
 public:
  ~ThreadTextCache() { Clear(); }

  // Binds the cache to Engine, dropping everything made for an earlier one.
  void Bind(TIETextEngine* Engine) {
    if (fEngine.get() == Engine) return;
    Clear();
    fEngine = Engine->shared_from_this();
  }

  FT_Face FaceFor(const TIEFontFile& File, int Em) {
    auto it = fFaces.find(File.Id);
    if (it == fFaces.end()) {
      ThreadFace entry;
      unsigned length = 0;
      const char* data = hb_blob_get_data(File.Blob, &length);
      {
        const std::lock_guard lock(fEngine->FaceLock());
        if (FT_New_Memory_Face(fEngine->Library(), reinterpret_cast<const FT_Byte*>(data),
                               static_cast<FT_Long>(length), File.FaceIndex, &entry.Face) != 0)
          return nullptr;
      }
      it = fFaces.emplace(File.Id, std::move(entry)).first;
    }
    ThreadFace& face = it->second;
    if (face.Em != Em) {
      if (FT_Set_Pixel_Sizes(face.Face, 0, static_cast<FT_UInt>(Em)) != 0) return nullptr;
      face.Em = Em;
    }
    return face.Face;
  }

  // Coverage of one glyph at em size Em, its origin moved by (PhaseX, PhaseY)
  // quarter pixels right and down.
  const CachedGlyph* Glyph(const TIEFontFile& File, int Em, std::uint32_t Glyph, int PhaseX, int PhaseY) {
    const bool cacheable = Em <= kMaxCachedEm && Glyph <= 0xFFFF;
    const std::uint64_t key = (static_cast<std::uint64_t>(File.Id) << 40) |
                              (static_cast<std::uint64_t>(Em) << 24) |
                              (static_cast<std::uint64_t>(Glyph & 0xFFFF) << 8) |
                              static_cast<std::uint64_t>(PhaseX | (PhaseY << 2));
    if (cacheable) {
      if (auto it = fGlyphs.find(key); it != fGlyphs.end()) return &it->second;
    }
    CachedGlyph rendered;
    if (!Render(File, Em, Glyph, PhaseX, PhaseY, rendered)) return nullptr;
    if (!cacheable) {
      fScratch = std::move(rendered);
      return &fScratch;
    }
    if (fBytes + rendered.Coverage.size() > kMaxCacheBytes) {
      fGlyphs.clear();
      fBytes = 0;
    }
    fBytes += rendered.Coverage.size();
    return &fGlyphs.emplace(key, std::move(rendered)).first->second;
  }

  // Loads the unhinted outline of Glyph at em Em (synthetic styles applied).
  FT_GlyphSlot LoadOutline(const TIEFontFile& File, int Em, std::uint32_t Glyph, const FT_Vector* Delta) {
    FT_Face face = FaceFor(File, Em);
    if (face == nullptr) return nullptr;
    FT_Matrix shear{0x10000, 0x0366A, 0, 0x10000};  // the customary 12° oblique
    FT_Set_Transform(face, File.SynthItalic ? &shear : nullptr, const_cast<FT_Vector*>(Delta));
    const FT_Error err = FT_Load_Glyph(face, Glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP);
    FT_Set_Transform(face, nullptr, nullptr);
    if (err != 0 || face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return nullptr;
    if (File.SynthBold) FT_Outline_Embolden(&face->glyph->outline, static_cast<FT_Pos>(Em) * 64 / 24);
    return face->glyph;
  }

  void Clear() {
    fGlyphs.clear();
    fBytes = 0;
    if (!fFaces.empty()) {
      const std::lock_guard lock(fEngine->FaceLock());
      for (auto& [id, face] : fFaces) FT_Done_Face(face.Face);
    }
    fFaces.clear();
    fEngine.reset();
  }

 private:
  bool Render(const TIEFontFile& File, int Em, std::uint32_t Glyph, int PhaseX, int PhaseY,
              CachedGlyph& out) {
    // FreeType's y axis points up: moving the glyph down is a negative delta.
    const FT_Vector delta{PhaseX * 16, -PhaseY * 16};
    FT_GlyphSlot slot = LoadOutline(File, Em, Glyph, &delta);
    if (slot == nullptr) return false;
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return false;
    const FT_Bitmap& bm = slot->bitmap;
    out.Left = slot->bitmap_left;
    out.Top = slot->bitmap_top;
    out.Width = static_cast<int>(bm.width);
    out.Rows = static_cast<int>(bm.rows);
    out.Coverage.resize(static_cast<std::size_t>(out.Width) * static_cast<std::size_t>(out.Rows));
    for (int y = 0; y < out.Rows; ++y) {
      const unsigned char* src =
          bm.pitch >= 0 ? bm.buffer + static_cast<std::ptrdiff_t>(y) * bm.pitch
                        : bm.buffer + static_cast<std::ptrdiff_t>(out.Rows - 1 - y) * (-bm.pitch);
      std::copy_n(src, out.Width, out.Coverage.begin() + static_cast<std::ptrdiff_t>(y) * out.Width);
    }
    return true;
  }

  std::shared_ptr<TIETextEngine> fEngine;
  std::unordered_map<int, ThreadFace> fFaces;
  std::unordered_map<std::uint64_t, CachedGlyph> fGlyphs;
  std::size_t fBytes = 0;
  CachedGlyph fScratch;
};

}  // namespace

// ---------------------------------------------------------------------------
// Layout

namespace {

thread_local ThreadTextCache tCache;

struct HbBufferDeleter {
  void operator()(hb_buffer_t* b) const { hb_buffer_destroy(b); }
};

hb_buffer_t* ThreadBuffer() {
  thread_local std::unique_ptr<hb_buffer_t, HbBufferDeleter> buffer(hb_buffer_create());
  return buffer.get();
}

// The code point at s[i], advancing i; unpaired surrogates read as U+FFFD.
char32_t NextCodepoint(std::u16string_view s, std::size_t& i) {
  const char16_t c = s[i++];
  if (c >= 0xD800 && c <= 0xDBFF && i < s.size() && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
    const char16_t low = s[i++];
    return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
  }
  if (c >= 0xD800 && c <= 0xDFFF) return 0xFFFD;
  return c;
}

// Characters that need no glyph of their own: controls and the invisible
// formatting marks that the shaper hides.
bool NeedsNoGlyph(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x200B && cp <= 0x200F) || cp == 0xFEFF ||
         (cp >= 0xFE00 && cp <= 0xFE0F);
}

bool HasGlyph(const TIEFontFile& font, char32_t cp) {
  hb_codepoint_t glyph = 0;
  return hb_font_get_nominal_glyph(font.Font, cp, &glyph) != 0;
}

const TIEFontFile* ChooseFont(TIETextEngine& engine, const TIEFontRequest& request,
                              const TIEFontFile* primary, const TIEFontFile* current, char32_t cp) {
  if (HasGlyph(*primary, cp) || NeedsNoGlyph(cp)) return primary;
  if (current != primary && HasGlyph(*current, cp)) return current;
  // The engine keeps every font it loaded, so the pointer stays valid.
  const auto fallback = engine.ResolveFallback(cp, request.Bold, request.Italic);
  return fallback ? fallback.get() : primary;  // else the font's missing-glyph box
}

// Advances per cluster of a shaped paragraph, for choosing line breaks:
// Advance[i] is the advance of the glyphs whose cluster starts at code unit
// i; Start[i] tells whether one does (a break may fall there).
struct ClusterAdvances {
  std::vector<double> Advance;
  std::vector<char> Start;
};

void ShapeRun(const TIEFontFile& font, std::u16string_view line, std::size_t start, std::size_t length,
              double em, TIETextMetrics metrics, std::size_t trimmed, double& pen, TIETextLine& out,
              ClusterAdvances* clusters) {
  hb_buffer_t* buffer = ThreadBuffer();
  hb_buffer_clear_contents(buffer);
  hb_buffer_add_utf16(buffer, reinterpret_cast<const std::uint16_t*>(line.data()),
                      static_cast<int>(line.size()), static_cast<unsigned>(start), static_cast<int>(length));
  hb_buffer_guess_segment_properties(buffer);
  // Device metrics imitate a plain text-extent query: no kerning.
  const hb_feature_t noKern{HB_TAG('k', 'e', 'r', 'n'), 0, 0, UINT_MAX};
  const bool device = metrics == TIETextMetrics::Device;
  hb_shape(font.Font, buffer, device ? &noKern : nullptr, device ? 1 : 0);

  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer, &count);
  const double scale = em / font.UnitsPerEm;
  for (unsigned i = 0; i < count; ++i) {
    double advance = pos[i].x_advance * scale;
    if (device) advance = std::round(advance);
    out.Glyphs.push_back({&font, info[i].codepoint, pen + pos[i].x_offset * scale, -pos[i].y_offset * scale});
    pen += advance;
    if (device || info[i].cluster < trimmed) out.Width += advance;
    if (clusters != nullptr && info[i].cluster < clusters->Advance.size()) {
      clusters->Advance[info[i].cluster] += advance;
      clusters->Start[info[i].cluster] = 1;
    }
  }
}

void LayoutLine(TIETextEngine& engine, const TIEFontRequest& request, const TIEFontFile* primary,
                std::u16string_view line, TIETextMetrics metrics, TIETextLayout& layout,
                ClusterAdvances* clusters = nullptr) {
  TIETextLine& out = layout.Lines.emplace_back();
  std::size_t trimmed = line.size();
  while (trimmed > 0 && line[trimmed - 1] == u' ') --trimmed;

  double pen = 0;
  const TIEFontFile* runFont = primary;
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t at = i;
    const char32_t cp = NextCodepoint(line, i);
    const TIEFontFile* font = ChooseFont(engine, request, primary, runFont, cp);
    if (font != runFont) {
      if (at > runStart)
        ShapeRun(*runFont, line, runStart, at - runStart, layout.Em, metrics, trimmed, pen, out, clusters);
      runFont = font;
      runStart = at;
    }
  }
  if (line.size() > runStart)
    ShapeRun(*runFont, line, runStart, line.size() - runStart, layout.Em, metrics, trimmed, pen, out,
             clusters);
}

// One paragraph broken into lines no wider than WrapWidth: greedily, after
// a run of spaces (the spaces stay at the end of their line and do not
// count) or after a hyphen inside a word, or, when a word alone is wider,
// between its clusters; every line
// holds at least one cluster. Widths come from one shaping of the whole
// paragraph; each line is then shaped on its own.
void WrapParagraph(TIETextEngine& engine, const TIEFontRequest& request, const TIEFontFile* primary,
                   std::u16string_view line, TIETextMetrics metrics, double WrapWidth,
                   TIETextLayout& layout) {
  const std::size_t n = line.size();
  if (n == 0) {
    LayoutLine(engine, request, primary, line, metrics, layout);
    return;
  }
  ClusterAdvances clusters{std::vector<double>(n, 0.0), std::vector<char>(n, 0)};
  {
    TIETextLayout whole;
    whole.Em = layout.Em;
    LayoutLine(engine, request, primary, line, metrics, whole, &clusters);
  }
  std::vector<double> prefix(n + 1, 0.0);  // advance of code units [0, i)
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + clusters.Advance[i];
  const auto boundary = [&](std::size_t i) { return i == n || clusters.Start[i] != 0; };
  const auto width = [&](std::size_t from, std::size_t to) {
    while (to > from && line[to - 1] == u' ') --to;
    return prefix[to] - prefix[from];
  };
  constexpr double kSlack = 1e-6;
  std::size_t start = 0;
  while (start < n) {
    std::size_t end = 0;
    for (std::size_t p = start + 1; p <= n; ++p) {
      // Past a character that already reaches beyond the width no later
      // break can fit (this keeps a long word from being scanned per line).
      if (line[p - 1] != u' ' && prefix[p] - prefix[start] > WrapWidth + kSlack) break;
      // After a run of spaces, or after a hyphen inside a word ("well-|known").
      const bool afterHyphen = line[p - 1] == u'-' && p >= start + 2 && line[p - 2] != u' ' && p < n &&
                               line[p] != u' ' && line[p] != u'-';
      const bool wordBreak = p == n || (line[p - 1] == u' ' && line[p] != u' ') || afterHyphen;
      if (!wordBreak) continue;
      if (width(start, p) > WrapWidth + kSlack) break;
      end = p;
    }
    if (end == 0) {
      // The first word does not fit: as many of its clusters as do, at least one.
      std::size_t p = start + 1;
      while (!boundary(p)) ++p;
      end = p;
      for (++p; p <= n && line[p - 1] != u' '; ++p) {
        if (!boundary(p)) continue;
        if (width(start, p) > WrapWidth + kSlack) break;
        end = p;
      }
    }
    std::u16string_view piece = line.substr(start, end - start);
    if (end < n)
      while (!piece.empty() && piece.back() == u' ') piece.remove_suffix(1);
    LayoutLine(engine, request, primary, piece, metrics, layout);
    start = end;
  }
}

// The calling thread's memo of resolved fonts, so that a text call takes
// no lock once its font has been seen. Holding the engine keeps the memo's
// fonts valid.
const TIEFontFile* ResolveFontForThread(const std::shared_ptr<TIETextEngine>& engine,
                                        const TIEFontRequest& request) {
  struct Memo {
    std::shared_ptr<TIETextEngine> Engine;
    std::unordered_map<std::string, std::shared_ptr<const TIEFontFile>> Fonts;
  };
  thread_local Memo memo;
  if (memo.Engine != engine) {
    memo.Fonts.clear();
    memo.Engine = engine;
  }
  std::string key = request.Name;
  key += request.Bold ? "\nb" : "\n-";
  key += request.Italic ? 'i' : '-';
  if (auto it = memo.Fonts.find(key); it != memo.Fonts.end()) return it->second.get();
  auto font = engine->ResolveFont(request.Name, request.Bold, request.Italic);
  if (memo.Fonts.size() > 256) memo.Fonts.clear();
  const TIEFontFile* raw = font.get();
  memo.Fonts.emplace(std::move(key), std::move(font));
  return raw;
}

}  // namespace

double TIETextLayout::Width() const {
  double width = 0;
  for (const TIETextLine& line : Lines) width = std::max(width, line.Width);
  return width;
}

bool LayoutText(const std::shared_ptr<TIETextEngine>& Engine, const TIEFontRequest& Request,
                std::u16string_view Text, TIETextMetrics Metrics, TIETextLayout& Layout, double WrapWidth) {
  Layout = TIETextLayout{};
  if (!Engine || Request.EmPixels <= 0) return false;
  const TIEFontFile* primary = ResolveFontForThread(Engine, Request);
  if (primary == nullptr) return false;

  const double scale = static_cast<double>(Request.EmPixels) / primary->UnitsPerEm;
  Layout.Engine = Engine.get();
  Layout.Em = Request.EmPixels;
  Layout.Ascent = primary->Ascender * scale;
  Layout.Descent = -primary->Descender * scale;
  Layout.LineHeight = (primary->Ascender - primary->Descender + std::max(0, primary->LineGap)) * scale;
  Layout.UnderlinePosition = -primary->UnderlinePosition * scale;
  Layout.UnderlineThickness = primary->UnderlineThickness * scale;
  Layout.StrikeoutPosition = primary->StrikeoutPosition * scale;
  Layout.StrikeoutThickness = primary->StrikeoutThickness * scale;
  Layout.SynthBold = primary->SynthBold;
  Layout.SynthItalic = primary->SynthItalic;

  if (Text.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = Text.find(u'\n', start);
    std::u16string_view line =
        Text.substr(start, lf == std::u16string_view::npos ? Text.size() - start : lf - start);
    if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
    if (WrapWidth > 0)
      WrapParagraph(*Engine, Request, primary, line, Metrics, WrapWidth, Layout);
    else
      LayoutLine(*Engine, Request, primary, line, Metrics, Layout);
    if (lf == std::u16string_view::npos) break;
    start = lf + 1;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Painting coverage

namespace {

TIEPaintColor GradientAt(const TIETextPaint& paint, double x, double y) {
  const double dx = paint.X1 - paint.X0;
  const double dy = paint.Y1 - paint.Y0;
  const double len2 = dx * dx + dy * dy;
  double t = len2 > 0 ? ((x - paint.X0) * dx + (y - paint.Y0) * dy) / len2 : 0.0;
  // Tile-flip: the ramp repeats mirrored in both directions.
  t = std::fmod(std::fabs(t), 2.0);
  if (t > 1.0) t = 2.0 - t;
  const auto mix = [t](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>(std::lround(a + (b - a) * t));
  };
  return {mix(paint.Color.R, paint.Color2.R), mix(paint.Color.G, paint.Color2.G),
          mix(paint.Color.B, paint.Color2.B), mix(paint.Color.A, paint.Color2.A)};
}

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
      BlendPixel(px, color, a == 255 ? c : (c * a + 127) / 255);
    }
  }
}

// Blends a coverage map whose top left pixel lands at (X0, Y0) of the target.
void BlendCoverage(const std::uint8_t* coverage, std::ptrdiff_t pitch, int width, int rows, long long X0,
                   long long Y0, const TIEPixelTarget& target, const TIEClipRect& clip,
                   const TIETextPaint& paint, bool antiAlias) {
  const long long left = std::max({X0, 0LL, static_cast<long long>(clip.Left)});
  const long long top = std::max({Y0, 0LL, static_cast<long long>(clip.Top)});
  const long long right =
      std::min({X0 + width, static_cast<long long>(target.Width), static_cast<long long>(clip.Right)});
  const long long bottom =
      std::min({Y0 + rows, static_cast<long long>(target.Height), static_cast<long long>(clip.Bottom)});
  if (left >= right || top >= bottom) return;
  if (!paint.Gradient && antiAlias) {
    // The common case, an opaque solid colour: a tight loop per pixel size.
    if (target.BytesPerPixel == 3)
      BlendSolid<3>(coverage, pitch, X0, Y0, left, top, right, bottom, target, paint.Color);
    else
      BlendSolid<4>(coverage, pitch, X0, Y0, left, top, right, bottom, target, paint.Color);
    return;
  }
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
  const double margin = 4 * em + 4;
  return x < -margin || y < -margin || x > target.Width + margin || y > target.Height + margin;
}

struct GlyphDeleter {
  void operator()(FT_Glyph g) const { FT_Done_Glyph(g); }
};
using GlyphPtr = std::unique_ptr<FT_GlyphRec_, GlyphDeleter>;

struct StrokerDeleter {
  void operator()(FT_Stroker s) const { FT_Stroker_Done(s); }
};

}  // namespace

void DrawLayout(const TIETextLayout& Layout, const TIEFontRequest& Request, double X, double Y,
                const TIEPixelTarget& Target, const TIEClipRect& Clip, const TIETextPaint& Paint,
                bool AntiAlias) {
  if (Layout.Engine == nullptr || Target.Row0 == nullptr || Target.Width <= 0 || Target.Height <= 0) return;
  tCache.Bind(Layout.Engine);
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
          tCache.Glyph(*g.Font, em, g.Glyph, static_cast<int>(qx & 3), static_cast<int>(qy & 3));
      if (cg == nullptr || cg->Coverage.empty()) continue;
      BlendCoverage(cg->Coverage.data(), cg->Width, cg->Width, cg->Rows, (qx >> 2) + cg->Left,
                    (qy >> 2) - cg->Top, Target, Clip, Paint, AntiAlias);
    }
    if (Request.Underline)
      BlendRect(X, baseline + Layout.UnderlinePosition - Layout.UnderlineThickness / 2, line.Width,
                Layout.UnderlineThickness, Target, Clip, Paint, AntiAlias);
    if (Request.StrikeOut)
      BlendRect(X, baseline - Layout.StrikeoutPosition - Layout.StrikeoutThickness / 2, line.Width,
                Layout.StrikeoutThickness, Target, Clip, Paint, AntiAlias);
  }
}

void DrawLayoutOutlines(const TIETextLayout& Layout, double X, double Y, const TIEPixelTarget& Target,
                        const TIEClipRect& Clip, const TIEOutlineStyle& Style, bool AntiAlias) {
  if (Layout.Engine == nullptr || Target.Row0 == nullptr || Target.Width <= 0 || Target.Height <= 0) return;
  tCache.Bind(Layout.Engine);
  const int em = static_cast<int>(Layout.Em);
  const double rad = Style.AngleDegrees * 3.14159265358979323846 / 180.0;
  const double c = std::cos(rad);
  const double s = std::sin(rad);
  // Page y grows downwards and FreeType's upwards; in FreeType's frame a
  // counter-clockwise turn on the page is the usual rotation matrix.
  FT_Matrix m{std::lround(c * 65536), std::lround(-s * 65536), std::lround(s * 65536),
              std::lround(c * 65536)};

  std::unique_ptr<FT_StrokerRec_, StrokerDeleter> stroker;
  const bool bordered = Style.Bordered && Style.BorderWidth > 0;
  if (bordered) {
    FT_Stroker raw = nullptr;
    if (FT_Stroker_New(Layout.Engine->Library(), &raw) != 0) return;
    stroker.reset(raw);
    FT_Stroker_Set(raw, std::lround(Style.BorderWidth * 32), FT_STROKER_LINECAP_BUTT,
                   static_cast<FT_Stroker_LineJoin>(Style.LineJoin), 10 << 16);
  }
  TIETextPaint borderPaint;
  borderPaint.Color = Style.Border;

  // The outline goes under the fill, as a path is first stroked, then filled.
  for (int pass = bordered ? 0 : 1; pass < (Style.Fill ? 2 : 1); ++pass) {
    for (std::size_t li = 0; li < Layout.Lines.size(); ++li) {
      const double baseline = Y + Layout.Ascent + static_cast<double>(li) * Layout.LineHeight;
      for (const TIEPlacedGlyph& g : Layout.Lines[li].Glyphs) {
        const double ox = X + g.X - Style.CX;
        const double oy = baseline + g.Y - Style.CY;
        const double px = Style.CX + ox * c + oy * s;
        const double py = Style.CY - ox * s + oy * c;
        if (FarOutside(px, py, Layout.Em + Style.BorderWidth, Target)) continue;
        FT_GlyphSlot slot = tCache.LoadOutline(*g.Font, em, g.Glyph, nullptr);
        if (slot == nullptr) continue;
        FT_Glyph raw = nullptr;
        if (FT_Get_Glyph(slot, &raw) != 0) continue;
        if (pass == 0 && FT_Glyph_Stroke(&raw, stroker.get(), 1) != 0) {
          FT_Done_Glyph(raw);
          continue;
        }
        FT_Vector delta{std::lround(px * 64), std::lround(-py * 64)};
        FT_Glyph_Transform(raw, &m, &delta);
        if (FT_Glyph_To_Bitmap(&raw, FT_RENDER_MODE_NORMAL, nullptr, 1) != 0) {
          FT_Done_Glyph(raw);
          continue;
        }
        const GlyphPtr glyph(raw);
        const auto* bitmapGlyph = reinterpret_cast<FT_BitmapGlyph>(glyph.get());
        const FT_Bitmap& bm = bitmapGlyph->bitmap;
        if (bm.buffer == nullptr || bm.width == 0 || bm.rows == 0) continue;
        const std::uint8_t* first =
            bm.pitch >= 0 ? bm.buffer : bm.buffer + static_cast<std::ptrdiff_t>(bm.rows - 1) * (-bm.pitch);
        BlendCoverage(first, bm.pitch, static_cast<int>(bm.width), static_cast<int>(bm.rows),
                      bitmapGlyph->left, -static_cast<long long>(bitmapGlyph->top), Target, Clip,
                      pass == 0 ? borderPaint : Style.FillPaint, AntiAlias);
      }
    }
  }
}

TIEBoundsF LayoutInkBounds(const TIETextLayout& Layout, double BorderWidth, int LineJoin) {
  TIEBoundsF bounds;
  if (Layout.Engine == nullptr) return bounds;
  tCache.Bind(Layout.Engine);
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
    const double baseline = Layout.Ascent + static_cast<double>(li) * Layout.LineHeight;
    for (const TIEPlacedGlyph& g : Layout.Lines[li].Glyphs) {
      FT_GlyphSlot slot = tCache.LoadOutline(*g.Font, em, g.Glyph, nullptr);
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
        FT_Glyph_Get_CBox(glyph.get(), FT_GLYPH_BBOX_UNSCALED, &box);
      } else {
        FT_Outline_Get_CBox(&slot->outline, &box);
      }
      const double left = g.X + box.xMin / 64.0;
      const double right = g.X + box.xMax / 64.0;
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

void ClearThreadTextCache() { tCache.Clear(); }

}  // namespace ie
