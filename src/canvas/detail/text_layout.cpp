// Text layout: shaping each paragraph with HarfBuzz, choosing a fallback
// font per character, breaking lines at the wrap width.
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

namespace {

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

}  // namespace ie
