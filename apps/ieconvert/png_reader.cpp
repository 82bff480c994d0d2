// PNG pictures through libpng, rows read straight into the bitmap where the
// layouts agree.
#include <png.h>

#include <cctype>
#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include <imaging/image/bitmap.h>
#include "input_readers.h"
#include "metadata.h"

namespace ie::convert {

namespace {

// The ancillary chunks whose content ieconvert carries into its output: a
// warning about one of them means lost data only when the content is then
// missing (libpng keeps a profile it warns about, "known incorrect sRGB
// profile", and drops one with a bad CRC).
enum TCarried { kICC, kEXIF, kDensity, kTransparency, kCarried };
constexpr const char* kCarriedChunks[kCarried] = {"iCCP", "eXIf", "pHYs", "tRNS"};

struct TPNGState {
  TByteSource* source = nullptr;
  char message[200] = {};
  char lost[200] = {};               // libpng's first warning that means lost data
  char carried[kCarried][200] = {};  // the first warning about each carried chunk
};

void ReadData(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<TPNGState*>(png_get_io_ptr(png));
  std::size_t got = 0;
  try {
    got = state->source->Read(data, length);
  } catch (const std::exception& e) {
    std::snprintf(state->message, sizeof state->message, "%s", e.what());
    png_longjmp(png, 1);
  }
  if (got != length) png_error(png, "truncated");
}

void OnError(png_structp png, png_const_charp message) {
  auto* state = static_cast<TPNGState*>(png_get_error_ptr(png));
  if (state->message[0] == '\0') std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

// libpng names the chunk a warning is about before a colon. Warnings about
// an ancillary chunk ieconvert does not use (colour management hints, time,
// text other than XMP, private chunks; a bad CRC in one of them drops only
// that chunk) lose nothing; those about a carried chunk are weighed once the
// picture is read (see TCarried). Every other warning fails the picture:
// data after the picture's end ("Extra compressed data", "Too many IDATs"),
// the header, palette or picture data, an iTXt chunk (XMP may be the one
// lost), a palette index out of range, and any warning naming no chunk.
void OnWarning(png_structp png, png_const_charp message) {
  auto* state = static_cast<TPNGState*>(png_get_error_ptr(png));
  const auto keep = [&](char* into) {
    if (into[0] == '\0') std::snprintf(into, 200, "%s", message);
  };
  const std::size_t n = std::strlen(message);
  bool named = n >= 6 && message[4] == ':' && message[5] == ' ';
  for (std::size_t i = 0; named && i < 4; ++i)
    named = std::isalpha(static_cast<unsigned char>(message[i])) != 0;
  if (!named) return keep(state->lost);
  for (int c = 0; c < kCarried; ++c)
    if (std::strncmp(message, kCarriedChunks[c], 4) == 0) return keep(state->carried[c]);
  for (const char* chunk : {"IHDR", "PLTE", "IDAT", "IEND", "iTXt"})
    if (std::strncmp(message, chunk, 4) == 0) return keep(state->lost);
}

// What the rows of the bitmap are made from.
enum class TRowKind { Direct, RGBAlpha, GreyAlpha, RGBA16, GreyAlpha16 };

struct TPlan {
  int format = ie24RGB;
  TRowKind rows = TRowKind::Direct;
};

class TPNGReader : public TPageReader {
 public:
  TPNGReader(TByteSource& ASource, const TInputLimits& ALimits) : fSource(ASource), fLimits(ALimits) {}

  std::unique_ptr<TIEBitmap> NextPage() override {
    if (fDone) return nullptr;
    fDone = true;
    CheckSize();
    std::unique_ptr<TIEBitmap> bitmap;
    std::vector<std::uint8_t> buffer;
    TPNGState state;
    state.source = &fSource;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, OnError, OnWarning);
    if (png == nullptr) fSource.Fail("cannot set up the PNG decoder");
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
      png_destroy_read_struct(&png, nullptr, nullptr);
      fSource.Fail("cannot set up the PNG decoder");
    }
    const bool ok = Decode(png, info, state, bitmap, buffer);
    png_destroy_read_struct(&png, &info, nullptr);
    if (!ok) {
      if (fNoMemory) FailNoMemory(fSource, fWidth, fHeight, fBytes);
      if (!fFailure.empty()) fSource.Fail(fFailure);
      fSource.Fail(std::string("damaged PNG (") + state.message + ")");
    }
    if (state.lost[0] != '\0') fSource.Fail(std::string("damaged PNG (") + state.lost + ")");
    // A carried chunk libpng warned about and did not keep.
    for (int c = 0; c < kCarried; ++c)
      if (state.carried[c][0] != '\0' && !fKept[c])
        fSource.Fail(std::string("damaged PNG (") + state.carried[c] + ")");
    return bitmap;
  }

 private:
  // The size in the header, checked here so that a picture too large is
  // named with its size and the limit (libpng says "Invalid IHDR data").
  void CheckSize() {
    const auto head = fSource.Peek(24);
    if (head.size() < 24 || std::memcmp(head.data() + 12, "IHDR", 4) != 0) return;
    const auto be32 = [&](std::size_t at) {
      return std::uint32_t{head[at]} << 24 | std::uint32_t{head[at + 1]} << 16 |
             std::uint32_t{head[at + 2]} << 8 | head[at + 3];
    };
    const std::uint32_t w = be32(16), h = be32(20);
    if (w > fLimits.MaxDimension || h > fLimits.MaxDimension)
      fSource.Fail("image size " + std::to_string(w) + " x " + std::to_string(h) + " too large (at most " +
                   std::to_string(fLimits.MaxDimension) + " on a side)");
  }

  // Runs under libpng's long jump: no object with a destructor is made here
  // after setjmp; false when libpng gave up.
  bool Decode(png_structp png, png_infop info, TPNGState& state, std::unique_ptr<TIEBitmap>& bitmap,
              std::vector<std::uint8_t>& buffer) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, &state, ReadData);
    png_set_user_limits(png, static_cast<png_uint_32>(fLimits.MaxDimension),
                        static_cast<png_uint_32>(fLimits.MaxDimension));
    png_set_chunk_malloc_max(png, 64u << 20);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, &interlace, nullptr, nullptr);
    fWidth = static_cast<int>(width);
    fHeight = static_cast<int>(height);
    const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    TPlan plan;
    if (colour == PNG_COLOR_TYPE_PALETTE) {
      png_set_palette_to_rgb(png);
      colour = trns ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
      if (trns) png_set_tRNS_to_alpha(png);
      depth = 8;
    } else if (trns) {
      png_set_tRNS_to_alpha(png);
      colour |= PNG_COLOR_MASK_ALPHA;
      if (depth < 8) {
        png_set_expand_gray_1_2_4_to_8(png);
        depth = 8;
      }
    }
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8 && depth != 1) {
      png_set_expand_gray_1_2_4_to_8(png);
      depth = 8;
    }
    if (depth == 16) png_set_swap(png);  // our 16-bit samples are in the machine's order
    switch (colour) {
      case PNG_COLOR_TYPE_GRAY:
        plan.format = depth == 1 ? ie1g : depth == 16 ? ie16g : ie8g;
        break;
      case PNG_COLOR_TYPE_RGB:
        plan.format = depth == 16 ? ie48RGB : ie24RGB;
        if (depth == 8) png_set_bgr(png);
        break;
      case PNG_COLOR_TYPE_RGB_ALPHA:
        plan.rows = depth == 16 ? TRowKind::RGBA16 : TRowKind::RGBAlpha;
        break;
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        plan.rows = depth == 16 ? TRowKind::GreyAlpha16 : TRowKind::GreyAlpha;
        break;
      default:
        fFailure = "unsupported PNG colour type " + std::to_string(colour);
        return false;
    }
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    // Checked against the limits, then made (no long jump inside).
    if (!MakeBitmap(plan, bitmap)) return false;
    TIEBitmap* alpha = bitmap->AlphaChannelOpt();
    if (plan.rows == TRowKind::Direct) {
      for (int pass = 0; pass < passes; ++pass)
        for (int y = 0; y < fHeight; ++y) png_read_row(png, bitmap->ScanLine(y), nullptr);
    } else {
      // Each row is split into the page and its alpha channel as it comes;
      // each pass of an interlaced picture puts in its own pixels, so no
      // picture-sized buffer is needed.
      if (!Reserve(buffer, rowBytes)) return false;
      for (int pass = 0; pass < passes; ++pass) {
        const int x0 = passes > 1 ? PNG_PASS_START_COL(pass) : 0;
        const int dx = passes > 1 ? PNG_PASS_COL_OFFSET(pass) : 1;
        for (int y = 0; y < fHeight; ++y) {
          png_read_row(png, buffer.data(), nullptr);
          if (passes == 1 || PNG_ROW_IN_INTERLACE_PASS(y, pass))
            SplitAlpha(plan.rows, buffer.data(), *bitmap, *alpha, y, x0, dx);
        }
      }
      alpha->SyncFull();
    }
    png_read_end(png, info);
    TakeMetadata(png, info);
    return true;
  }

  // Density, profile, EXIF and XMP, from the chunks before and after the
  // picture.
  void TakeMetadata(png_structp png, png_infop info) {
    fInfo = {};
    static constexpr png_uint_32 kValid[kCarried] = {PNG_INFO_iCCP, PNG_INFO_eXIf, PNG_INFO_pHYs,
                                                     PNG_INFO_tRNS};
    for (int c = 0; c < kCarried; ++c) fKept[c] = png_get_valid(png, info, kValid[c]) != 0;
    png_uint_32 x = 0, y = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &x, &y, &unit) && unit == PNG_RESOLUTION_METER && x > 0 && y > 0) {
      fInfo.dpiX = x * 0.0254;
      fInfo.dpiY = y * 0.0254;
    }
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length) && profile != nullptr)
      fInfo.icc.assign(profile, profile + length);
#ifdef PNG_eXIf_SUPPORTED
    png_bytep exif = nullptr;
    png_uint_32 exifLength = 0;
    if (png_get_eXIf_1(png, info, &exifLength, &exif) && exif != nullptr)
      fInfo.exif.assign(exif, exif + exifLength);
#endif
    png_textp text = nullptr;
    int count = 0;
    if (png_get_text(png, info, &text, &count) > 0)
      for (int i = 0; i < count; ++i)
        if (std::strcmp(text[i].key, "XML:com.adobe.xmp") == 0 && text[i].text != nullptr)
          fInfo.xmp.assign(text[i].text, text[i].compression >= PNG_ITXT_COMPRESSION_NONE
                                             ? text[i].itxt_length
                                             : text[i].text_length);
    fInfo.orientation = !fInfo.exif.empty() ? ExifOrientation(fInfo.exif) : 1;
    if (fInfo.orientation == 1 && !fInfo.xmp.empty()) fInfo.orientation = XmpOrientation(fInfo.xmp);
  }

  bool MakeBitmap(const TPlan& plan, std::unique_ptr<TIEBitmap>& bitmap) {
    try {
      bitmap =
          detail::MakePage(fSource, fLimits, fWidth, fHeight, plan.format, plan.rows != TRowKind::Direct);
      return true;
    } catch (const EImageInputError& e) {
      fFailure = e.what();
      fFailure = fFailure.substr(std::min(fFailure.size(), fSource.Name().size() + 2));
      return false;
    }
  }

  bool Reserve(std::vector<std::uint8_t>& buffer, std::size_t bytes) {
    try {
      buffer.resize(bytes);
      return true;
    } catch (const std::bad_alloc&) {
      fNoMemory = true;
      fBytes = bytes;
      return false;
    }
  }

  // Pixels X0, X0 + Dx ... of row y, from a row of the PNG's layout.
  void SplitAlpha(TRowKind kind, const std::uint8_t* row, TIEBitmap& bitmap, TIEBitmap& alpha, int y, int x0,
                  int dx) {
    auto* d = reinterpret_cast<TRGB*>(bitmap.ScanLine(y));
    std::uint8_t* a = alpha.ScanLine(y);
    const bool wide = kind == TRowKind::RGBA16 || kind == TRowKind::GreyAlpha16;
    const bool grey = kind == TRowKind::GreyAlpha || kind == TRowKind::GreyAlpha16;
    const int step = wide ? 2 : 1;  // the high byte of a swapped 16-bit sample is the second
    const int hi = wide ? 1 : 0;
    const int bytes = (grey ? 2 : 4) * step;
    for (int x = x0; x < fWidth; x += dx) {
      const std::uint8_t* in = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(bytes);
      if (grey) {
        d[x].r = d[x].g = d[x].b = in[hi];
        a[x] = in[step + hi];
      } else {
        d[x].r = in[hi];
        d[x].g = in[step + hi];
        d[x].b = in[2 * step + hi];
        a[x] = in[3 * step + hi];
      }
    }
  }

  TByteSource& fSource;
  TInputLimits fLimits;
  bool fDone = false;
  bool fNoMemory = false;
  bool fKept[kCarried] = {};  // which carried chunks libpng kept
  int fWidth = 0, fHeight = 0;
  std::uint64_t fBytes = 0;
  std::string fFailure;
};

}  // namespace

std::unique_ptr<TPageReader> OpenPNG(TByteSource& Source, const TInputLimits& Limits) {
  return std::make_unique<TPNGReader>(Source, Limits);
}

}  // namespace ie::convert
