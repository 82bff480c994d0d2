// The calling thread's FreeType faces and glyph coverage cache, shared by
// the text layout and painting. One per thread (ThreadTextCache()); bound to
// one engine at a time.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <hb.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "canvas/detail/text_engine.h"

namespace ie {

namespace textcache {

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

}  // namespace textcache

/// The calling thread's cache.
textcache::ThreadTextCache& ThisThreadTextCache();

}  // namespace ie
