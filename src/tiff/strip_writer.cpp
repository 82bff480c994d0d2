/*
 * Writes one TIFF page's pixel data as strips and records their offsets, byte counts and rows per
 * strip in the IFD. WriteTIFFStrips plans the row layout with PlanRows and picks a row coder by
 * compression. For each scanline it asks TRowPreparer for a file-ready row (converted, bit-packed
 * and optionally differenced) and feeds it to the coder. The coder writes through TStreamSink to
 * the stream. Strip boundaries are cut by row count, and each strip's byte span is measured from
 * stream positions. JPEG pages skip all this and are written as one strip by WriteJPEGStrip.
 */
#include "tiff/detail/strip_writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tiff/detail/jpeg_strip.h"
#include "tiff/detail/row_coder.h"
#include "tiff/detail/settings.h"
#include "tiff/detail/tiff_vocabulary.h"

namespace ie {

namespace {

// Target strip size, 512 KiB of uncompressed rows, used when no strip count is asked for.
constexpr std::int64_t kStripTargetBytes = 524288;

// Sends coded bytes to the page's stream; a short write raises Aborting.
class TStreamSink final : public TTIFFStripSink {
 public:
  TStreamSink(TStream& Stream, TIEAbortFlag& Aborting) : fStream(Stream), fAborting(Aborting) {}
  void Put(const std::uint8_t* Data, std::size_t Count) override {
    WriteOrAbort(fStream, fAborting, Data, static_cast<std::int64_t>(Count));
  }

 private:
  TStream& fStream;
  TIEAbortFlag& fAborting;
};

enum class TRowKind {
  Bits1,          // ie1g scanline bytes as they are
  Copy,           // 8-, 16-, 32- and 48-bit pixels as stored (little-endian)
  Levels,         // ie8g, ie8p, ie16g at another depth: one level or index per pixel
  Index,          // ie24RGB through the quantizer, n bits per index
  RGB,            // ie24RGB, B G R swapped to R G B (+ alpha)
  CMYKFromRGB,    // ie24RGB through the colour conversion, then inks complemented (+ alpha)
  CIELabFromRGB,  // ie24RGB through the colour conversion
  CMYK,           // ieCMYK, inks complemented (+ alpha)
};

// Row layout decided once per page: which conversion each row needs and how many bytes it comes
// to.
struct TRowPlan {
  TRowKind Kind = TRowKind::Copy;
  int Samples = 1;        // samples per pixel in the file, alpha included
  int Bits = 8;           // bits per sample
  std::size_t Bytes = 0;  // B, bytes per prepared row
};

// Starts from the context's sample count (alpha included) and depth, then overrides them per pixel
// format; Bytes rounds up to whole bytes, e.g. width 10 at 1 sample of 4 bits gives (40 + 7) / 8 =
// 5.
TRowPlan PlanRows(TIEBitmap& Bitmap, const TTIFFWriterContext& Context) {
  TRowPlan p;
  const auto w = static_cast<std::size_t>(Bitmap.Width());
  p.Samples = TIFFColorSamples(Context) + (Context.hasalpha ? 1 : 0);
  p.Bits = Context.BitsPerSample;
  switch (Bitmap.PixelFormat()) {
    case ie1g:
      p.Kind = TRowKind::Bits1;
      p.Samples = 1;
      p.Bits = 1;
      break;
    case ie8p:
    case ie8g:
    case ie16g: {
      const int own = Bitmap.PixelFormat() == ie16g ? 16 : 8;
      p.Samples = 1;
      // Only a depth other than the bitmap's own needs conversion; 1 to 8 or 16 bits are accepted,
      // and anything else throws.
      if (p.Bits != own) {
        if (!((p.Bits >= 1 && p.Bits <= 8) || p.Bits == 16))
          throw EIEException("WriteTIFFStrips: " + std::to_string(p.Bits) +
                             " bits per sample cannot hold a grey or palette pixel");
        p.Kind = TRowKind::Levels;
      }
      break;
    }
    case ie32f:
      p.Samples = 1;
      p.Bits = 32;
      break;
    case ie48RGB:
      p.Samples = 3;
      p.Bits = 16;
      break;
    case ieCMYK:
      p.Kind = TRowKind::CMYK;
      p.Bits = 8;
      break;
    case ie24RGB:
      switch (Context.Photomet) {
        // These photometrics store one index or grey level per pixel at the context's depth, taken
        // from the quantizer.
        case ioTIFF_RGBPALETTE:
        case ioTIFF_BLACKISZERO:
        case ioTIFF_WHITEISZERO:
          p.Kind = TRowKind::Index;
          break;
        case ioTIFF_CMYK:
          p.Kind = TRowKind::CMYKFromRGB;
          p.Bits = 8;
          break;
        case ioTIFF_CIELAB:
          p.Kind = TRowKind::CIELabFromRGB;
          p.Bits = 8;
          break;
        default:
          p.Kind = TRowKind::RGB;
          p.Bits = 8;
          break;
      }
      break;
    default:
      throw EIEException("WriteTIFFStrips: pixel format not supported");
  }
  p.Bytes = (w * static_cast<std::size_t>(p.Samples) * static_cast<std::size_t>(p.Bits) + 7) / 8;
  return p;
}

// Packs values of Bits bits (1 to 7), most significant bit first.
void PackBits(std::uint8_t* Out, const std::uint8_t* Values, std::size_t Count, int Bits) {
  std::uint32_t acc = 0;
  int n = 0;
  for (std::size_t i = 0; i < Count; ++i) {
    // Only the low n bits of acc are ever read; bits shifted past the top are dropped by unsigned
    // wrap-around.
    acc = (acc << Bits) | (Values[i] & ((1u << Bits) - 1));
    n += Bits;
    if (n >= 8) {
      n -= 8;
      *Out++ = static_cast<std::uint8_t>(acc >> n);
    }
  }
  // A partial last byte is padded with zero bits on the right: values 1, 2, 3 at 4 bits give 0x12,
  // 0x30.
  if (n > 0) *Out = static_cast<std::uint8_t>(acc << (8 - n));
}

// Turns bitmap scanlines into rows in the file's sample layout, reusing one output buffer; the
// pointer Prepare returns is valid until its next call.
class TRowPreparer {
 public:
  TRowPreparer(TIEBitmap& Bitmap, TTIFFWriterContext& Context, const TRowPlan& Plan)
      : fBitmap(Bitmap), fContext(Context), fPlan(Plan), fWidth(static_cast<std::size_t>(Bitmap.Width())) {
    // One byte per sample is reserved even below 8 bits, which also covers the packed form; 4
    // extra bytes pad the end.
    fRow.assign(fWidth * static_cast<std::size_t>(Plan.Samples) * std::max<std::size_t>(1, Plan.Bits / 8) + 4,
                0);
    // These kinds build an intermediate row before writing; the buffer holds up to 4 bytes per
    // pixel.
    if (Plan.Kind == TRowKind::Index || Plan.Kind == TRowKind::CMYKFromRGB ||
        Plan.Kind == TRowKind::CIELabFromRGB)
      fWork.assign(fWidth * 4 + 4, 0);
    if (fContext.hasalpha) fAlpha = fBitmap.AlphaChannel();
    if (Plan.Kind == TRowKind::Levels) PrepareLevels();
    // Uses the same test as setup.Differences in WriteTIFFStrips, so the rows and the coder setup
    // stay in step.
    fDifference = fContext.Predictor == 2 && (Plan.Bits == 8 || Plan.Bits == 16);
  }

  const std::uint8_t* Prepare(int y) {
    const std::uint8_t* src = fBitmap.ScanLine(y);
    std::uint8_t* out = fRow.data();
    const std::uint8_t* alpha = fAlpha ? fAlpha->ScanLine(y) : nullptr;
    switch (fPlan.Kind) {
      case TRowKind::Bits1:
      case TRowKind::Copy:
        // For these kinds the file layout equals the scanline's stored bytes, so Bytes bytes are
        // copied unchanged.
        std::memcpy(out, src, fPlan.Bytes);
        break;
      case TRowKind::Index:
        PrepareIndexes(src, out);
        break;
      case TRowKind::Levels:
        PackLevels(src, out);
        break;
      case TRowKind::RGB:
        for (std::size_t x = 0; x < fWidth; ++x, src += 3) {
          *out++ = src[2];
          *out++ = src[1];
          *out++ = src[0];
          // The alpha sample follows the colour samples of each pixel.
          if (alpha) *out++ = alpha[x];
        }
        break;
      case TRowKind::CMYKFromRGB:
        TIFFConvertRowFromBGR(src, fWork.data(), false, static_cast<int>(fWidth), fContext.RefParams);
        for (std::size_t x = 0; x < fWidth; ++x) {
          // The conversion yields 4 bytes per pixel in fWork; the inks are written complemented.
          for (std::size_t k = 0; k < 4; ++k) *out++ = static_cast<std::uint8_t>(255 - fWork[x * 4 + k]);
          if (alpha) *out++ = alpha[x];
        }
        break;
      case TRowKind::CIELabFromRGB:
        TIFFConvertRowFromBGR(src, out, true, static_cast<int>(fWidth), fContext.RefParams);
        break;
      case TRowKind::CMYK:
        for (std::size_t x = 0; x < fWidth; ++x, src += 4) {
          for (std::size_t k = 0; k < 4; ++k) *out++ = static_cast<std::uint8_t>(~src[k]);
          if (alpha) *out++ = alpha[x];
        }
        break;
    }
    if (fDifference) Difference();
    return fRow.data();
  }

  std::size_t Bytes() const { return fPlan.Bytes; }

 private:
  void PrepareIndexes(const std::uint8_t* src, std::uint8_t* out) {
    TIEQuantizer& q = *fContext.qt;
    const int bits = fPlan.Bits;
    // 8-bit indexes go straight into the row; smaller ones are gathered in fWork and packed
    // afterwards.
    std::uint8_t* idx = bits == 8 ? out : fWork.data();
    for (std::size_t x = 0; x < fWidth; ++x, src += 3) {
      // Bitmap pixels are B, G, R in memory; the packed form puts red in bits 16–23, as RGB2Index
      // reads it.
      const std::uint32_t colour = (std::uint32_t{src[2]} << 16) | (std::uint32_t{src[1]} << 8) | src[0];
      const int i = q.RGB2Index(colour);
      if (bits == 16) {
        // Index i is stretched to 16 bits, so 255 × 257 = 65535, and written little-endian.
        const auto v = static_cast<std::uint16_t>(i * 257);
        out[2 * x] = static_cast<std::uint8_t>(v);
        out[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
      } else {
        idx[x] = static_cast<std::uint8_t>(i);
      }
    }
    if (bits < 8) PackBits(out, idx, fWidth, bits);
  }

  // The value each 8-bit pixel is written as. Grey levels are scaled to the
  // depth, rounded to the nearest level (the quantizer's grey mapping);
  // palette indexes go through the quantizer, which keeps an index that fits
  // and maps the colour of one that does not.
  void PrepareLevels() {
    const int bits = fPlan.Bits;
    // 16-bit grey is scaled per pixel in PackLevels, so no table is built and only the scratch row
    // is needed.
    if (fBitmap.PixelFormat() == ie16g) {
      fWork.assign(fWidth + 4, 0);
      return;
    }
    fLevels.assign(256, 0);
    const int top = bits == 16 ? 65535 : (1 << bits) - 1;
    // Palette pixels are written as the quantizer's index for their colour; entries beyond the
    // palette length look up TRGB{}.
    if (fBitmap.PixelFormat() == ie8p && fContext.qt) {
      const TRGB* palette = fBitmap.GetPaletteBuffer();
      const int len = fBitmap.GetPaletteLen();
      for (int i = 0; i < 256; ++i)
        fLevels[static_cast<std::size_t>(i)] =
            static_cast<std::uint16_t>(fContext.qt->RGB2Index(i < len ? palette[i] : TRGB{}));
    } else {
      for (int v = 0; v < 256; ++v)
        fLevels[static_cast<std::size_t>(v)] = static_cast<std::uint16_t>((v * top + 127) / 255);
    }
    if (bits < 8) fWork.assign(fWidth + 4, 0);
  }

  void PackLevels(const std::uint8_t* src, std::uint8_t* out) {
    const int bits = fPlan.Bits;
    if (fBitmap.PixelFormat() == ie16g) {
      // Reached only at 1 to 8 bits, since 16-bit grey at 16 bits is a Copy row; at 8 bits, 65535
      // becomes 255.
      const std::uint32_t top = (1u << bits) - 1;
      std::uint8_t* level = bits == 8 ? out : fWork.data();
      for (std::size_t x = 0; x < fWidth; ++x) {
        const std::uint32_t v = std::uint32_t{src[2 * x]} | (std::uint32_t{src[2 * x + 1]} << 8);
        level[x] = static_cast<std::uint8_t>((v * top + 32767) / 65535);
      }
      if (bits < 8) PackBits(out, level, fWidth, bits);
      return;
    }
    if (bits == 16) {
      for (std::size_t x = 0; x < fWidth; ++x) {
        // Table values for a 16-bit file run up to 65535 and are written little-endian.
        const std::uint16_t v = fLevels[src[x]];
        out[2 * x] = static_cast<std::uint8_t>(v);
        out[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
      }
      return;
    }
    std::uint8_t* level = bits == 8 ? out : fWork.data();
    for (std::size_t x = 0; x < fWidth; ++x) level[x] = static_cast<std::uint8_t>(fLevels[src[x]]);
    if (bits < 8) PackBits(out, level, fWidth, bits);
  }

  // Horizontal differencing (TIFF 6.0, Section 14) of 8-bit samples: each
  // sample minus the same sample of the pixel before, modulo 256.
  // Each sample less the same sample of the pixel before it (TIFF 6.0,
  // Section 14), modulo its width; 16-bit samples are little-endian here.
  void Difference() {
    const auto s = static_cast<std::size_t>(fPlan.Samples);
    std::uint8_t* row = fRow.data();
    if (fPlan.Bits == 16) {
      // Walking from the last sample back to the second pixel lets each subtraction still see the
      // undifferenced previous pixel; the first pixel's samples stay as they are.
      for (std::size_t i = fWidth * s; i-- > s;) {
        const auto v = static_cast<std::uint16_t>((row[2 * i] | (row[2 * i + 1] << 8)) -
                                                  (row[2 * (i - s)] | (row[2 * (i - s) + 1] << 8)));
        row[2 * i] = static_cast<std::uint8_t>(v);
        row[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
      }
      return;
    }
    for (std::size_t i = fWidth * s; i-- > s;) row[i] = static_cast<std::uint8_t>(row[i] - row[i - s]);
  }

  TIEBitmap& fBitmap;
  TTIFFWriterContext& fContext;
  TRowPlan fPlan;
  std::size_t fWidth;
  std::vector<std::uint8_t> fRow;
  std::vector<std::uint8_t> fWork;
  std::vector<std::uint16_t> fLevels;
  TIEBitmap* fAlpha = nullptr;
  bool fDifference = false;
};

// The byte count of a strip from Start to End; the strip's last byte must
// lie below 4 GiB, where classic TIFF offsets end.
std::uint32_t StripByteCount(std::int64_t Start, std::int64_t End) {
  if (End > kClassicTIFFLimit) throw ETIFFOffsetLimit();
  return TIFFOffset(End - Start);
}

// One strip is written as single values, and with none the offset and count are 0; several strips
// go out as arrays through WriteMultiLongEx, which is handed the stream.
void AddStripTags(TStream& Stream, TIETIFFIFDWriter& IFD, std::uint32_t RowsPerStrip,
                  const std::vector<std::uint32_t>& Offsets, const std::vector<std::uint32_t>& Counts,
                  TIEAbortFlag& Aborting) {
  IFD.WriteSingleLong(tifftag::RowsPerStrip, RowsPerStrip);
  if (Counts.size() <= 1) {
    IFD.WriteSingleLong(tifftag::StripOffsets, Offsets.empty() ? 0 : Offsets[0]);
    IFD.WriteSingleLong(tifftag::StripByteCounts, Counts.empty() ? 0 : Counts[0]);
  } else {
    const int n = static_cast<int>(Counts.size());
    IFD.WriteMultiLongEx(Stream, tifftag::StripOffsets, Offsets, n, Aborting);
    IFD.WriteMultiLongEx(Stream, tifftag::StripByteCounts, Counts, n, Aborting);
  }
}

}  // namespace

// Colour samples per pixel for the photometric: 1 for grey, palette and mask, 4 for CMYK, 3 for
// every other value.
int TIFFColorSamples(const TTIFFWriterContext& Context) {
  switch (Context.Photomet) {
    case ioTIFF_WHITEISZERO:
    case ioTIFF_BLACKISZERO:
    case ioTIFF_RGBPALETTE:
    case ioTIFF_TRANSPMASK:
      return 1;
    case ioTIFF_CMYK:
      return 4;
    default:
      return 3;
  }
}

// An alpha sample is written only for 24-bit RGB (not as CIELab) or CMYK bitmaps stored with 3 or
// 4 colour samples. The compression must be none, LZW or PackBits. An alpha channel must exist,
// and SyncFull must return false for it.
bool TIFFWritesAlphaSample(TIEBitmap& Bitmap, const TTIFFWriterContext& Context) {
  const TIEPixelFormat f = Bitmap.PixelFormat();
  if (f != ie24RGB && f != ieCMYK) return false;
  if (f == ie24RGB && Context.Photomet == ioTIFF_CIELAB) return false;
  const int s = TIFFColorSamples(Context);
  if (s != 3 && s != 4) return false;
  if (Context.Compression != tiffcoding::None && Context.Compression != tiffcoding::LZW &&
      Context.Compression != tiffcoding::PackBits)
    return false;
  if (!Bitmap.HasAlphaChannel(false)) return false;
  return !Bitmap.AlphaChannel()->SyncFull();
}

void WriteTIFFStrips(TStream& Stream, TIEBitmap& Bitmap, TIETIFFIFDWriter& IFD, TTIFFWriterContext& Context,
                     TProgressRec& Progress) {
  TIEAbortFlag localFlag{false};
  // Without a caller's flag, a local one still lets the sink and the empty-image path record
  // failure.
  TIEAbortFlag& aborting = Progress.Aborting ? *Progress.Aborting : localFlag;
  const int height = Bitmap.Height();
  std::vector<std::uint32_t> offsets;
  std::vector<std::uint32_t> counts;

  // JPEG writes the whole page as one strip, so RowsPerStrip equals the height.
  if (Context.Compression == tiffcoding::JPEG) {
    const std::int64_t start = Stream.Position();
    offsets.push_back(TIFFOffset(start));
    WriteJPEGStrip(Stream, Bitmap, Context, Progress);
    counts.push_back(StripByteCount(start, Stream.Position()));
    AddStripTags(Stream, IFD, static_cast<std::uint32_t>(height), offsets, counts, aborting);
    return;
  }

  // Set before PlanRows and TRowPreparer, which both read hasalpha.
  Context.hasalpha = TIFFWritesAlphaSample(Bitmap, Context);
  const bool empty = height <= 0 || Bitmap.Width() <= 0;
  const TRowPlan plan = empty ? TRowPlan{} : PlanRows(Bitmap, Context);
  int strips = 1;
  // Deflate pages are one strip unless they ask for the predictor's layout.
  const bool deflate = Context.Compression == tiffcoding::Deflate &&
                       !(Context.RefParams && Context.RefParams->TIFF_ZIPPredictor());
  if (!deflate) {
    const int asked = Context.RefParams ? Context.RefParams->TIFF_StripCount() : 0;
    // E.g. 3000-byte rows × 1000 rows = 3,000,000 bytes gives 5 strips of 200 rows.
    strips = asked > 0 ? asked
                       : static_cast<int>(std::max<std::int64_t>(
                             1, Bitmap.RowLen64() * static_cast<std::int64_t>(height) / kStripTargetBytes));
  }
  // More strips than rows would leave RowsPerStrip 0: one row per strip.
  const int rowsPerStrip = std::max(1, height / strips);
  if (empty) {
    // The failure goes to the abort flag rather than a throw, and the IFD still gets strip tags
    // with zero offset and count.
    aborting.Fail(
        std::make_exception_ptr(EIEException("TIFF: the image is empty (" + std::to_string(Bitmap.Width()) +
                                             " x " + std::to_string(height) + "); the page has no data")));
    AddStripTags(Stream, IFD, static_cast<std::uint32_t>(rowsPerStrip), offsets, counts, aborting);
    return;
  }

  TTIFFCoderSetup setup;
  setup.Width = Bitmap.Width();
  setup.RowBytes = plan.Bytes;
  setup.T4Options = Context.T4Options;
  setup.FillOrder = Context.FillOrder;
  // Without parameters the Deflate level defaults to 1.
  setup.ZipLevel = Context.RefParams ? Context.RefParams->TIFF_ZIPCompression() : 1;
  setup.Differences = Context.Predictor == 2 && (plan.Bits == 8 || plan.Bits == 16);
  TStreamSink sink(Stream, aborting);
  const auto coder = CreateTIFFRowCoder(Context.Compression, setup, sink);
  // A code missing from the coder table ends the page with an exception before any row is written.
  if (!coder)
    throw EIEException("WriteTIFFStrips: no coder for compression " + std::to_string(Context.Compression));
  TRowPreparer rows(Bitmap, Context, plan);

  // per1 is the percentage each row adds; last carries the previous report between ReportProgress
  // calls.
  Progress.per1 = 100.0 / height;
  int last = -1;
  int inStrip = 0;
  std::int64_t stripStart = Stream.Position();
  // Each strip's offset is pushed when it starts and its count when it ends.
  offsets.push_back(TIFFOffset(stripStart));
  for (int y = 0; y < height; ++y) {
    ReportProgress(Progress, static_cast<int>(y * Progress.per1), last);
    if (inStrip == 0) coder->BeginStrip();
    coder->EncodeRow(rows.Prepare(y));
    // On abort the current strip is left unfinished and gets no byte count.
    if (aborting) break;
    if (++inStrip == rowsPerStrip || y == height - 1) {
      coder->FinishStrip();
      const std::int64_t pos = Stream.Position();
      counts.push_back(StripByteCount(stripStart, pos));
      inStrip = 0;
      // The next strip's offset is recorded only if rows remain, so a finished page has offset and
      // count lists of equal length.
      if (y != height - 1) {
        stripStart = pos;
        offsets.push_back(TIFFOffset(pos));
      }
    }
  }
  // After an abort this drops the offset of the unfinished strip but keeps at least one, so an
  // abort in the first strip yields that offset with a zero count.
  offsets.resize(std::max<std::size_t>(counts.size(), 1));
  AddStripTags(Stream, IFD, static_cast<std::uint32_t>(rowsPerStrip), offsets, counts, aborting);
}

}  // namespace ie
