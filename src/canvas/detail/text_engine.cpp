/*
 * Keeps one process-wide text engine behind a mutex and turns family names or single codepoints
 * into shared, immutable font files. Get creates the engine on first use, after initialising
 * fontconfig and warming HarfBuzz once. Unload drops the global reference, so the engine ends with
 * its last holder. ResolveFont and ResolveFallback run under the font lock, ask fontconfig for
 * candidates and pass them to LoadFontFileLocked, which checks the file is scalable, builds its
 * HarfBuzz objects and metrics, and assigns its Id. Every answer, null included, is cached by
 * request, codepoint or file key.
 */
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

// Guards gEngine and gFontconfigReady; Get, Current and Unload take it.
std::mutex gEngineLock;
std::shared_ptr<TIETextEngine> gEngine;
// Set only after FcInit and the HarfBuzz warm-up succeed, so a Get whose FcInit threw tries again
// next time.
bool gFontconfigReady = false;

// HarfBuzz fills some process-wide tables on first use (the default
// language, the shaper list, the Unicode functions) with lock-free code.
// Shaping once under the engine lock orders that before any thread's own
// shaping, which then only reads those tables.
void PrepareHarfBuzz() {
  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_utf8(buffer, "a", 1, 0, 1);
  // Guessing the segment properties leaves the language unset, so HarfBuzz reads its
  // default-language table here.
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
  // Created only when none is loaded; after Unload a fresh engine, with its own FreeType library,
  // replaces the old one.
  if (!gEngine) gEngine = std::make_shared<TIETextEngine>();
  return gEngine;
}

// These deleters let fontconfig objects sit in unique_ptr, so early returns and exceptions free
// them.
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

// Returns false only when the match has no file path; a missing index, weight or slant keeps its
// default (0, regular, roman). Bold is synthesised when the match is lighter than demibold, e.g. a
// regular face (weight 80) asked for bold. Italic is synthesised only for a roman match, so an
// oblique face counts as slanted.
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

// A null or empty Family adds no family, which asks fontconfig for its default. The config and
// default substitutions must run before FcFontMatch or FcFontSort see the pattern.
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

// The font's scale is set by the caller to units per em, so the value is in font units; the
// fallback variant synthesises a value when the font lacks the metric.
int Metric(hb_font_t* font, hb_ot_metrics_tag_t tag) {
  hb_position_t v = 0;
  hb_ot_metrics_get_position_with_fallback(font, tag, &v);
  return v;
}

}  // namespace

// The hb_*_destroy calls accept null, so a file whose loading stopped half way still destructs
// cleanly.
TIEFontFile::~TIEFontFile() {
  hb_font_destroy(Font);
  hb_face_destroy(Face);
  hb_blob_destroy(Blob);
}

// The pointer is reset before throwing; a throwing constructor never reaches the destructor.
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

// Unlike Get, never creates an engine.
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

// Caller holds fFontLock. The key joins path, face index and synthetic styles, e.g. "/f.ttf\n0b".
// The same file loaded plain and bold-synthetic therefore gets two entries with distinct Ids.
// Failures are stored as null and come back as cache hits.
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
    // Thread caches create and free faces on the same library at the same time, so this probe
    // needs fFaceLock too.
    const std::lock_guard faceLock(fFaceLock);
    unsigned length = 0;
    const char* data = hb_blob_get_data(file->Blob, &length);
    // The probe only answers FT_IS_SCALABLE and is freed at once; per-thread faces are made later
    // from the same blob.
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
  // A zero upem would make the scale and every em conversion degenerate.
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
  // When the metrics give no positive height, 80% and 20% of the em are used instead. Upem 2048
  // gives ascender 1638 and descender -409, truncated toward zero.
  if (file->Ascender - file->Descender <= 0) {
    file->Ascender = file->UnitsPerEm * 4 / 5;
    file->Descender = -file->UnitsPerEm / 5;
  }
  // From here on the HarfBuzz objects are only read, from any thread.
  hb_font_make_immutable(file->Font);
  // Ids start at 1 and are given only to successful loads, so each live file has its own key in
  // the per-thread face and glyph caches.
  file->Id = fNextId++;
  return fByFile[key] = std::move(file);
}

std::shared_ptr<const TIEFontFile> TIETextEngine::ResolveFont(const std::string& Family, bool Bold,
                                                              bool Italic) {
  // A bold upright request for "Serif" gives "Serif\nb-". The family is not normalised, so
  // spelling variants get separate entries.
  const std::string key = Family + '\n' + (Bold ? 'b' : '-') + (Italic ? 'i' : '-');
  // Also serialises fByFile and fNextId, which LoadFontFileLocked expects.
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
  // Null is cached as well, so a request that found nothing is not retried.
  fByRequest[key] = result;
  return result;
}

std::shared_ptr<const TIEFontFile> TIETextEngine::ResolveFallback(char32_t Codepoint, bool Bold,
                                                                  bool Italic) {
  const std::lock_guard lock(fFontLock);
  // Codepoints fit in the low 32 bits; bits 32 and 33 carry bold and italic, e.g. U+4E00 bold
  // gives 0x100004E00.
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
    // Fontconfig's charset is checked first, before the file is loaded.
    if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &charset) != FcResultMatch ||
        !FcCharSetHasChar(charset, Codepoint))
      continue;
    FcChoice choice;
    if (!ChoiceFromPattern(fonts->fonts[i], Bold, Italic, choice)) continue;
    auto file = LoadFontFileLocked(choice.Path, choice.Index, choice.SynthBold, choice.SynthItalic);
    hb_codepoint_t glyph = 0;
    // A candidate counts only if its HarfBuzz font maps the codepoint to a glyph; otherwise the
    // loop tries the next one.
    if (file && hb_font_get_nominal_glyph(file->Font, Codepoint, &glyph)) result = file;
  }
  fFallbacks[key] = result;
  return result;
}

}  // namespace ie
