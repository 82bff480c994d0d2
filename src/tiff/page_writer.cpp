#include <imaging/tiff/page_writer.h>

#include <array>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <imaging/streams/memory_stream.h>
#include <imaging/tiff/ifd_writer.h>
#include <imaging/tiff/jpeg_strip.h>
#include <imaging/tiff/strip_writer.h>
#include <imaging/tiff/writer_context.h>
#include "tiff/detail/exif_block.h"
#include "tiff/detail/limit_stream.h"
#include "tiff/detail/settings.h"

namespace ie {

namespace {

bool IsBilevelTarget(const TIOParams& P) {
  return P.BitsPerSample() == 1 && P.SamplesPerPixel() == 1 &&
         (P.TIFF_PhotometInterpret() == ioTIFF_WHITEISZERO ||
          P.TIFF_PhotometInterpret() == ioTIFF_BLACKISZERO);
}

// Restores the work bitmap's access set however the strip phase ends.
class TAccessGuard {
 public:
  TAccessGuard(TIEBitmap& Bitmap, TIEDataAccess Access) : fBitmap(Bitmap), fSaved(Bitmap.Access()) {
    Bitmap.SetAccess(Access);
  }
  ~TAccessGuard() { fBitmap.SetAccess(fSaved); }
  TAccessGuard(const TAccessGuard&) = delete;
  TAccessGuard& operator=(const TAccessGuard&) = delete;

 private:
  TIEBitmap& fBitmap;
  TIEDataAccess fSaved;
};

// The bitmap whose pixels are written: the caller's, or a copy the writer
// owns.
class TWorkBitmap {
 public:
  explicit TWorkBitmap(TIEBitmap& Caller) : fCurrent(&Caller) {}
  TIEBitmap& operator*() const { return *fCurrent; }
  TIEBitmap* operator->() const { return fCurrent; }
  bool IsCallers() const { return !fCopy; }

  // A copy of the current work bitmap converted to Format.
  void ConvertTo(TIEPixelFormat Format) {
    if (fCurrent->IsEmpty()) {
      // Nothing to convert: an empty page of the new format, so the tags
      // before the image data still describe it.
      auto empty = std::make_unique<TIEBitmap>();
      empty->SetPixelFormat(Format);
      Adopt(std::move(empty));
      return;
    }
    auto copy = std::make_unique<TIEBitmap>(fCurrent->Width(), fCurrent->Height(), Format);
    if (copy->IsEmpty()) throw EIEException("WriteTIFFPage: no storage for the work bitmap");
    copy->CopyAndConvertFormat(*fCurrent);
    if (TIEBitmap* alpha = fCurrent->AlphaChannelOpt())
      copy->ReplaceAlphaChannel(std::make_unique<TIEBitmap>(*alpha));
    Adopt(std::move(copy));
  }

  // A private copy, for changing the pixels.
  void MakePrivate() {
    if (fCopy) return;
    auto copy = std::make_unique<TIEBitmap>();
    copy->AssignEx(*fCurrent, false);
    if (copy->IsEmpty() && !fCurrent->IsEmpty())
      throw EIEException("WriteTIFFPage: no storage for the work bitmap");
    Adopt(std::move(copy));
  }

  void Adopt(std::unique_ptr<TIEBitmap> Copy) {
    fCopy = std::move(Copy);
    fCurrent = fCopy.get();
  }

 private:
  TIEBitmap* fCurrent;
  std::unique_ptr<TIEBitmap> fCopy;
};

// Two-colour reduction: succeeds when the bitmap holds exactly two distinct
// colours; set bits then mark the lighter one (global grey coefficients).
std::unique_ptr<TIEBitmap> TwoColourReduction(TIEBitmap& Source) {
  if (Source.PixelFormat() != ie24RGB) return nullptr;
  const int w = Source.Width(), h = Source.Height();
  std::array<TRGB, 2> colours{};
  int found = 0;
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const TRGB*>(Source.ScanLine(y));
    for (int x = 0; x < w; ++x) {
      const TRGB c = row[x];
      if (found > 0 && c == colours[0]) continue;
      if (found > 1 && c == colours[1]) continue;
      if (found == 2) return nullptr;
      colours[static_cast<std::size_t>(found++)] = c;
    }
  }
  if (found != 2) return nullptr;
  const auto k = TIFFGreyCoefficients();
  const auto grey = [&](TRGB c) { return c.r * k[0] + c.g * k[1] + c.b * k[2]; };
  const TRGB light = grey(colours[0]) >= grey(colours[1]) ? colours[0] : colours[1];
  auto out = std::make_unique<TIEBitmap>(w, h, ie1g);
  if (out->IsEmpty()) return nullptr;
  for (int y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const TRGB*>(Source.ScanLine(y));
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(out->Rowlen()), 0);
    for (int x = 0; x < w; ++x)
      if (row[x] == light)
        bits[static_cast<std::size_t>(x >> 3)] |= static_cast<std::uint8_t>(0x80 >> (x & 7));
    std::copy(bits.begin(), bits.end(), out->ScanLine(y));
  }
  return out;
}

int MaxPaletteIndex(TIEBitmap& Work) {
  int top = 0;
  for (int y = 0; Work.Width() > 0 && y < Work.Height(); ++y) {
    const std::uint8_t* row = Work.ScanLine(y);
    top = std::max<int>(top, *std::max_element(row, row + Work.Width()));
  }
  return top;
}

std::unique_ptr<TIEQuantizer> MakeQuantizer(TIEBitmap& Work, int NCol) {
  switch (Work.PixelFormat()) {
    case ie24RGB:
      return std::make_unique<TIEQuantizer>(
          Work.Width(), Work.Height(),
          [&Work](int y) { return reinterpret_cast<const TRGB*>(Work.ScanLine(y)); }, NCol);
    case ie8p: {
      const std::span<const TRGB> palette(Work.GetPaletteBuffer(),
                                          static_cast<std::size_t>(Work.GetPaletteLen()));
      // Indexes that fit in NCol entries keep the bitmap's own palette; a
      // page that uses more entries than the depth holds gets a palette of
      // its colours instead.
      if (NCol >= 256 || MaxPaletteIndex(Work) < NCol)
        return std::make_unique<TIEQuantizer>(TIEQuantizer::FromPalette(palette, NCol));
      std::vector<TRGB> row(static_cast<std::size_t>(Work.Width()));
      return std::make_unique<TIEQuantizer>(
          Work.Width(), Work.Height(),
          [&Work, &row, palette](int y) {
            const std::uint8_t* src = Work.ScanLine(y);
            for (std::size_t x = 0; x < row.size(); ++x)
              row[x] = src[x] < palette.size() ? palette[src[x]] : TRGB{};
            return row.data();
          },
          NCol);
    }
    default:
      return std::make_unique<TIEQuantizer>(TIEQuantizer::GreyRamp(NCol));
  }
}

// Parameter normalisation; the rules run in order, each seeing the effects
// of the ones before.
void Normalise(TIOParams& P, TWorkBitmap& Work, TTIFFWriterContext& Context) {
  const TIEPixelFormat original = Work->PixelFormat();
  // Formats written through an RGB copy.
  if (original == ie32RGB || original == ieCIELab) Work.ConvertTo(ie24RGB);
  // Grey, palette and float bitmaps are written as one sample. Grey and
  // palette pages take the depth asked for when it is one the rows are
  // packed in (1, 2, 4 or 8 bits, and 16 for grey); any other keeps the
  // bitmap's own, so the tags always describe the data. From ie16g, 8 bits
  // count as asked only with one sample: 8 bits and 3 samples are the
  // parameters' defaults, which must not halve a 16-bit picture.
  const int asked = P.BitsPerSample();
  const bool packed = asked == 1 || asked == 2 || asked == 4;
  switch (Work->PixelFormat()) {
    case ie8p:
      P.SetBitsPerSample(packed ? asked : 8);
      P.SetSamplesPerPixel(1);
      P.SetTIFF_PhotometInterpret(ioTIFF_RGBPALETTE);
      break;
    case ie8g:
      P.SetBitsPerSample(packed || asked == 16 ? asked : 8);
      P.SetSamplesPerPixel(1);
      P.SetTIFF_PhotometInterpret(ioTIFF_BLACKISZERO);
      break;
    case ie16g:
      P.SetBitsPerSample(packed || (asked == 8 && P.SamplesPerPixel() == 1) ? asked : 16);
      P.SetSamplesPerPixel(1);
      P.SetTIFF_PhotometInterpret(ioTIFF_BLACKISZERO);
      break;
    case ie32f:
      P.SetSamplesPerPixel(1);
      P.SetBitsPerSample(32);
      P.SetTIFF_PhotometInterpret(ioTIFF_BLACKISZERO);
      break;
    default:
      if (P.BitsPerSample() < 1) P.SetBitsPerSample(8);
      if (P.SamplesPerPixel() < 1) P.SetSamplesPerPixel(3);
      break;
  }

  const auto fmt = [&] { return Work->PixelFormat(); };
  // 1. Both JPEG layouts hold 8-bit samples only: a 1-bit page goes out
  // as grey or colour JPEG, never as a bilevel page.
  if (P.TIFF_Compression() == ioTIFF_JPEG || P.TIFF_Compression() == ioTIFF_OLDJPEG) {
    P.SetBitsPerSample(8);
    if (P.SamplesPerPixel() != 1 && P.SamplesPerPixel() != 3) P.SetSamplesPerPixel(3);
  }
  // 2, 3.
  if ((fmt() == ie1g || fmt() == ie24RGB) && P.SamplesPerPixel() == 1 && P.BitsPerSample() == 1)
    P.SetTIFF_PhotometInterpret(ioTIFF_BLACKISZERO);
  // 4, 5.
  if (fmt() == ie24RGB && P.SamplesPerPixel() <= 2 && P.BitsPerSample() == 8) {
    if (!Work->HasAlphaChannel(true)) {
      P.SetTIFF_PhotometInterpret(ioTIFF_RGBPALETTE);
      P.SetSamplesPerPixel(1);
    } else {
      P.SetTIFF_PhotometInterpret(ioTIFF_RGB);
      P.SetSamplesPerPixel(4);
      P.SetBitsPerSample(8);
      P.SetTIFF_Compression(ioTIFF_UNCOMPRESSED);
    }
  }
  // 6.
  if (IsBilevelTarget(P)) {
    if (fmt() != ie1g) {
      if (auto two = TwoColourReduction(*Work)) {
        Work.Adopt(std::move(two));
      } else {
        Work.ConvertTo(ie1g);
      }
    }
  } else if (fmt() == ie1g) {
    Work.ConvertTo(ie24RGB);
  }
  // 7.
  const int bits = P.BitsPerSample();
  if (P.SamplesPerPixel() == 1 && (bits <= 8 || bits == 16) &&
      (bits > 1 || P.TIFF_PhotometInterpret() == ioTIFF_RGBPALETTE) && fmt() != ie1g) {
    Context.qt = MakeQuantizer(*Work, std::min(1 << std::min(bits, 8), 256));
    if (Context.qt->IsGrey()) {
      P.SetTIFF_PhotometInterpret(ioTIFF_BLACKISZERO);
    } else {
      const TIOTIFFCompression c = P.TIFF_Compression();
      if (c != ioTIFF_LZW && c != ioTIFF_PACKBITS && c != ioTIFF_ZIP)
        P.SetTIFF_Compression(ioTIFF_UNCOMPRESSED);
      P.SetTIFF_PhotometInterpret(ioTIFF_RGBPALETTE);
      if (P.BitsPerSample() == 16) {
        P.SetBitsPerSample(8);
        Context.qt = MakeQuantizer(*Work, 256);
      }
    }
  } else if ((P.SamplesPerPixel() == 1 || P.SamplesPerPixel() == 4) && fmt() == ie24RGB) {
    P.SetSamplesPerPixel(3);
    P.SetBitsPerSample(24);
    P.SetTIFF_PhotometInterpret(ioTIFF_BLACKISZERO);
  }
  // 8.
  if (P.TIFF_PhotometInterpret() == ioTIFF_RGBPALETTE && P.SamplesPerPixel() >= 2)
    P.SetTIFF_PhotometInterpret(ioTIFF_RGB);
  const auto rgb48 = [&] {
    if (fmt() == ie48RGB) {
      P.SetSamplesPerPixel(3);
      P.SetBitsPerSample(16);
      P.SetTIFF_PhotometInterpret(ioTIFF_RGB);
    }
  };
  rgb48();  // 9.
  // 10.
  if (P.BitsPerSample() >= 9 && P.SamplesPerPixel() != 1) {
    P.SetSamplesPerPixel(3);
    P.SetBitsPerSample(8);
    P.SetTIFF_PhotometInterpret(ioTIFF_RGB);
  }
  // 11.
  if ((P.TIFF_PhotometInterpret() == ioTIFF_WHITEISZERO ||
       P.TIFF_PhotometInterpret() == ioTIFF_BLACKISZERO) &&
      P.BitsPerSample() == 8 && P.SamplesPerPixel() == 3)
    P.SetTIFF_PhotometInterpret(ioTIFF_RGB);
  // 12.
  if (P.TIFF_PhotometInterpret() == ioTIFF_RGB && P.SamplesPerPixel() == 1 && P.BitsPerSample() == 1)
    P.SetTIFF_PhotometInterpret(ioTIFF_BLACKISZERO);
  // 13.
  if (P.TIFF_PhotometInterpret() == ioTIFF_YCBCR && P.TIFF_Compression() != ioTIFF_JPEG)
    P.SetTIFF_PhotometInterpret(ioTIFF_RGB);
  // 14.
  if (P.TIFF_PhotometInterpret() == ioTIFF_RGB && P.SamplesPerPixel() >= 4) P.SetSamplesPerPixel(3);
  rgb48();  // 15.
  // 16.
  if (fmt() == ieCMYK) {
    P.SetSamplesPerPixel(4);
    P.SetBitsPerSample(8);
    P.SetTIFF_PhotometInterpret(ioTIFF_CMYK);
  }
  // An ie24RGB page written as colour samples has 8 bits per sample whatever
  // was asked; a grey or palette one needs its quantizer.
  if (fmt() == ie24RGB) {
    const TIOTIFFPhotometInterpret ph = P.TIFF_PhotometInterpret();
    const bool indexed = ph == ioTIFF_RGBPALETTE || ph == ioTIFF_BLACKISZERO || ph == ioTIFF_WHITEISZERO;
    const int b = P.BitsPerSample();
    if (indexed && P.SamplesPerPixel() == 1 && ((b >= 1 && b <= 8) || b == 16)) {
      if (!Context.qt) Context.qt = MakeQuantizer(*Work, std::min(1 << std::min(b, 8), 256));
    } else if (P.TIFF_Compression() != ioTIFF_JPEG && P.TIFF_Compression() != ioTIFF_OLDJPEG) {
      P.SetBitsPerSample(8);
      if (indexed || P.SamplesPerPixel() < 3) {
        P.SetSamplesPerPixel(3);
        P.SetTIFF_PhotometInterpret(ioTIFF_RGB);
      }
    }
  }
}

struct TCompressionRow {
  int Code;
  int T4Options;
  bool Negate;
};

TCompressionRow CompressionFor(TIOTIFFCompression c) {
  switch (c) {
    case ioTIFF_CCITT1D:
      return {2, 0, true};
    case ioTIFF_G3FAX1D:
      return {3, 0, true};
    case ioTIFF_G3FAX2D:
      return {3, 1, true};
    case ioTIFF_G4FAX:
      return {4, 0, true};
    case ioTIFF_LZW:
      return {5, 0, false};
    case ioTIFF_OLDJPEG:
      return {6, 0, false};
    case ioTIFF_JPEG:
      return {7, 0, false};
    case ioTIFF_PACKBITS:
      return {32773, 0, false};
    case ioTIFF_ZIP:
    case ioTIFF_DEFLATE:
      return {32946, 0, false};
    default:
      return {1, 0, false};
  }
}

TIOTIFFPhotometInterpret PhotometFromParams(TIOTIFFPhotometInterpret p) {
  switch (p) {
    case ioTIFF_WHITEISZERO:
    case ioTIFF_BLACKISZERO:
      return ioTIFF_BLACKISZERO;
    case ioTIFF_RGBPALETTE:
    case ioTIFF_CMYK:
    case ioTIFF_CIELAB:
      return p;
    default:
      return ioTIFF_RGB;
  }
}

void DeriveContext(TIOParams& P, TWorkBitmap& Work, TTIFFWriterContext& Context) {
  Context.T4Options = 0;
  Context.Photomet = PhotometFromParams(P.TIFF_PhotometInterpret());
  if (Context.Photomet == ioTIFF_CMYK) P.SetSamplesPerPixel(4);
  const TCompressionRow row = CompressionFor(P.TIFF_Compression());
  Context.Compression = row.Code;
  Context.T4Options = row.T4Options;
  Context.Predictor = row.Code == 5 ? 2 : 0;
  bool negate = row.Negate;
  if (row.Code == 6 || row.Code == 7) {
    Context.jpegquality = P.TIFF_JPEGQuality();
    Context.jpegcolorspace = P.TIFF_JPEGColorSpace();
    switch (Context.jpegcolorspace) {
      case ioJPEG_RGB:
        Context.Photomet = ioTIFF_RGB;
        break;
      case ioJPEG_GRAYLEV:
        Context.Photomet = ioTIFF_BLACKISZERO;
        break;
      case ioJPEG_CMYK:
        Context.Photomet = ioTIFF_CMYK;
        break;
      case ioJPEG_YCbCrK:
        Context.Photomet = ioTIFF_RGB;
        Context.jpegcolorspace = ioJPEG_RGB;
        break;
      default:
        Context.Photomet = ioTIFF_YCBCR;
        break;
    }
  }
  // Copied as given: the fax coders pack least significant bit first for 2
  // and most significant first for any other value.
  Context.FillOrder = P.TIFF_FillOrder();
  if (negate) {
    if (Work->PixelFormat() != ie1g) {
      Context.Compression = 1;
      negate = false;
    } else {
      Context.Photomet = ioTIFF_WHITEISZERO;
    }
  }
  const int spp = P.SamplesPerPixel();
  if (!(P.BitsPerSample() == 8 && (spp == 1 || spp == 3) && Context.Photomet != ioTIFF_RGBPALETTE &&
        Context.Photomet != ioTIFF_BLACKISZERO && !Work->HasAlphaChannel(true)))
    Context.Predictor = 1;
  if (negate) {
    Work.MakePrivate();
    for (int y = 0; y < Work->Height(); ++y) {
      std::uint8_t* row = Work->ScanLine(y);
      for (int i = 0; i < Work->Rowlen(); ++i) row[i] = static_cast<std::uint8_t>(~row[i]);
    }
  }
}

std::vector<std::uint16_t> BitsPerSampleValues(TIEBitmap& Work, const TTIFFWriterContext& Context,
                                               const TIOParams& P, bool Alpha) {
  std::vector<std::uint16_t> v;
  const bool jpeg = Context.Compression == 6 || Context.Compression == 7;
  if (jpeg) {
    // The JPEG stream's components, whatever the bitmap's format.
    v.assign(static_cast<std::size_t>(TIFFColorSamples(Context)), 8);
    return v;
  }
  switch (Work.PixelFormat()) {
    case ie1g:
      v = {1};
      break;
    case ie8p:
    case ie8g:
    case ie16g:
      v = {static_cast<std::uint16_t>(P.BitsPerSample())};
      break;
    case ie32f:
      v = {32};
      break;
    case ieCMYK:
      v.assign(4, 8);
      break;
    case ie48RGB:
      v.assign(3, 16);
      break;
    case ie24RGB:
      if (Context.Photomet == ioTIFF_BLACKISZERO || Context.Photomet == ioTIFF_RGBPALETTE)
        v = {static_cast<std::uint16_t>(P.BitsPerSample())};
      else if (Context.Photomet == ioTIFF_CMYK)
        v.assign(4, 8);
      else
        v.assign(3, 8);
      break;
    default:
      break;
  }
  if (Alpha) v.push_back(8);
  return v;
}

std::uint16_t PhotometricTag(TIOTIFFPhotometInterpret p) {
  switch (p) {
    case ioTIFF_BLACKISZERO:
      return 1;
    case ioTIFF_RGBPALETTE:
      return 3;
    case ioTIFF_CMYK:
      return 5;
    case ioTIFF_YCBCR:
      return 6;
    case ioTIFF_CIELAB:
      return 8;
    default:
      return 2;
  }
}

void WriteOptionalBlocks(TStream& Out, TIETIFFIFDWriter& IFD, TIOParams& P, TIEAbortFlag& Aborting) {
  if (!P.IPTC_Info().IsEmpty()) {
    TIEByteArray iptc = P.IPTC_Info().SaveToStandardBuffer();
    const std::size_t longs = (iptc.size() + 3) / 4;
    iptc.resize(longs * 4, 0);
    const std::uint32_t pos = TIFFOffset(AlignStreamToWord(Out, Aborting));
    IFD.AddTag(33723, tftLONG, static_cast<std::int32_t>(longs), pos);
    WriteOrAbort(Out, Aborting, iptc.data(), static_cast<std::int64_t>(iptc.size()));
  }
  if (!P.XMP_Info().empty()) {
    const std::string& x = P.XMP_Info();
    IFD.WriteArrayOfByte(
        Out, 700, tftBYTE,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(x.data()), x.size()), Aborting);
  }
  if (const TIEImagingAnnot* a = P.ImagingAnnotIfAny(); a && a->HasObjects())
    IFD.WriteArrayOfByte(Out, 32932, tftBYTE, a->SaveToStandardBuffer(), Aborting);
  if (!P.ObjectAnnot().IsEmpty())
    IFD.WriteArrayOfByte(Out, TIFFObjectsTag(), tftBYTE, P.ObjectAnnot().Data(), Aborting);
  if (const TIEICC* icc = P.InputICCProfileIfAny(); icc && icc->HasProfile() && !icc->IsApplied())
    IFD.WriteArrayOfByte(Out, 34675, tftUNDEFINED, icc->Raw(), Aborting);
  if (!P.TIFF_PhotoshopImageResources().empty())
    IFD.WriteArrayOfByte(Out, 34377, tftBYTE, P.TIFF_PhotoshopImageResources(), Aborting);
  if (!P.TIFF_PhotoshopImageSourceData().empty())
    IFD.WriteArrayOfByte(Out, 37724, tftUNDEFINED, P.TIFF_PhotoshopImageSourceData(), Aborting);
}

bool ReadU32(TStream& S, std::uint32_t& V) {
  std::uint8_t b[4];
  if (S.Read(b, 4) != 4) return false;
  V = std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
      (std::uint32_t{b[3]} << 24);
  return true;
}

bool ReadU16(TStream& S, std::uint16_t& V) {
  std::uint8_t b[2];
  if (S.Read(b, 2) != 2) return false;
  V = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
  return true;
}

void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct TInsertionPoint {
  std::int64_t Link = 0;   // L: where the link to the new IFD goes
  std::uint32_t Next = 0;  // N: what the new IFD links to
  int Pages = 0;
};

// More IFDs than any real file holds: a chain this long is refused rather
// than walked for hours.
constexpr int kMaxChainLength = 1 << 20;

// Walks the IFD chain from the header at Start. Refuses (false) every chain
// whose link patch could damage the file or that a reader could not follow:
// an IFD that starts before the TIFF or inside its header, runs past the end
// of the stream, or overlaps an IFD already walked (which also ends every
// loop).
bool FindInsertionPoint(TStream& Stream, std::int64_t Start, int Index, TInsertionPoint& Out) {
  const std::int64_t size = Stream.Size();
  // Start -> end of every span in use: the header and each IFD walked. The
  // spans never overlap, so the one starting last before an end is the only
  // one that can reach into a new span.
  std::map<std::int64_t, std::int64_t> spans = {{Start, Start + 8}};
  const auto overlaps = [&spans](std::int64_t b, std::int64_t e) {
    auto it = spans.lower_bound(e);
    if (it == spans.begin()) return false;
    return std::prev(it)->second > b;
  };
  std::int64_t link = Start + 4;
  bool found = false;
  for (int i = 0; i <= kMaxChainLength; ++i) {
    std::uint32_t next = 0;
    Stream.SetPosition(link);
    if (!ReadU32(Stream, next)) return false;
    if (!found && (Index == i || (next == 0 && (i < Index || Index < 0)))) {
      Out.Link = link;
      Out.Next = next;
      found = true;
    }
    if (next == 0) {
      Out.Pages = i;
      return found;
    }
    const auto ifd = static_cast<std::int64_t>(next);
    if (ifd < Start || ifd + 2 > size) return false;
    Stream.SetPosition(ifd);
    std::uint16_t count = 0;
    if (!ReadU16(Stream, count)) return false;
    const std::int64_t ifdEnd = ifd + 2 + 12 * static_cast<std::int64_t>(count) + 4;
    if (ifdEnd > size || overlaps(ifd, ifdEnd)) return false;
    spans.emplace(ifd, ifdEnd);
    link = ifdEnd - 4;
  }
  return false;
}

}  // namespace

void RelocateIFD(TStream& Target, TStream& Source, bool IsLittleEndian, std::int64_t IFDPosition,
                 std::int64_t Delta) {
  if (!IsLittleEndian) return;
  static constexpr std::array<int, 19> kTypeSize = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 1, 1, 8, 8, 8};
  const std::int64_t saved = Target.Position();
  Target.SetPosition(IFDPosition);
  std::uint16_t count = 0;
  if (ReadU16(Target, count)) {
    std::vector<std::uint8_t> entries(static_cast<std::size_t>(count) * 12);
    if (Target.Read(entries.data(), static_cast<std::int64_t>(entries.size())) ==
        static_cast<std::int64_t>(entries.size())) {
      for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* e = &entries[i * 12];
        const int tag = e[0] | (e[1] << 8);
        const int type = e[2] | (e[3] << 8);
        const std::uint32_t n = std::uint32_t{e[4]} | (std::uint32_t{e[5]} << 8) |
                                (std::uint32_t{e[6]} << 16) | (std::uint32_t{e[7]} << 24);
        const std::uint32_t value = std::uint32_t{e[8]} | (std::uint32_t{e[9]} << 8) |
                                    (std::uint32_t{e[10]} << 16) | (std::uint32_t{e[11]} << 24);
        const std::uint64_t bytes =
            static_cast<std::uint64_t>(type >= 1 && type <= 18 ? kTypeSize[static_cast<std::size_t>(type)]
                                                               : 0) *
            n;
        if (tag == 37500) {
          PutU32(e + 8, TIFFOffset(value + Delta));
        } else if (bytes <= 4) {
          if (tag == 34665 || tag == 34853 || tag == 40965) {
            if (&Target != &Source || static_cast<std::int64_t>(value) != IFDPosition)
              RelocateIFD(Source, Source, IsLittleEndian, value, Delta);
            PutU32(e + 8, TIFFOffset(value + Delta));
          }
        } else {
          PutU32(e + 8, TIFFOffset(value + Delta));
        }
      }
      Target.SetPosition(IFDPosition + 2);
      Target.WriteBuffer(entries.data(), static_cast<std::int64_t>(entries.size()));
    }
  }
  Target.SetPosition(saved);
}

namespace {

int WritePage(TStream& Stream, bool IsInsertion, TIEBitmap* Bitmap, TIOParams& IOParams,
              TProgressRec& Progress) {
  TIEAbortFlag localFlag{false};
  TIEAbortFlag& aborting = Progress.Aborting ? *Progress.Aborting : localFlag;
  TIOParams& P = IOParams;

  // An empty bitmap goes the whole way to the image data, which raises
  // Aborting: the page then gets no IFD.
  TTIFFWriterContext context;
  context.RefParams = &P;
  std::unique_ptr<TWorkBitmap> work;
  if (Bitmap) {
    work = std::make_unique<TWorkBitmap>(*Bitmap);
    Normalise(P, *work, context);
    DeriveContext(P, *work, context);
  }

  // Start of the page.
  const std::int64_t start = Stream.Position();
  int result = 0;
  TInsertionPoint insertion;
  std::unique_ptr<TMemoryStream> metadata;
  if (!IsInsertion) {
    const std::array<std::uint8_t, 8> placeholder{};
    WriteOrAbort(Stream, aborting, placeholder.data(), 8);
    result = 1;
    if (!Bitmap) metadata = std::make_unique<TMemoryStream>();
  } else {
    std::array<std::uint8_t, 4> header{};
    const bool read = Stream.Read(header.data(), 4) == 4;
    // Classic little-endian TIFF only: a BigTIFF (43) has 8-byte links that
    // this walk would misread and then overwrite.
    if (!read || header[0] != 0x49 || header[1] != 0x49 || header[2] != 42 || header[3] != 0 ||
        !FindInsertionPoint(Stream, start, P.TIFF_ImageIndex(), insertion)) {
      aborting = true;
      return 0;
    }
    result = insertion.Pages + 1;
    Stream.Seek(0, TSeekOrigin::soEnd);
  }
  TStream& out = metadata ? static_cast<TStream&>(*metadata) : Stream;

  TIETIFFIFDWriter ifd;
  // Tags before the image data.
  if (P.EXIF_HasEXIFData()) {
    WriteEXIFTags(out, ifd, P, aborting);
  } else {
    ifd.WriteString(out, 270, P.TIFF_ImageDescription(), aborting);
    ifd.WriteSingleRational(out, 282, P.DpiX(), aborting);
    ifd.WriteSingleRational(out, 283, P.DpiY(), aborting);
    ifd.WriteSingleShort(296, 2);
  }

  if (work) {
    TIEBitmap& w = **work;
    const bool alpha = TIFFWritesAlphaSample(w, context);
    ifd.WriteSingleLong(256, static_cast<std::uint32_t>(w.Width()));
    ifd.WriteSingleLong(257, static_cast<std::uint32_t>(w.Height()));
    const std::vector<std::uint16_t> bps = BitsPerSampleValues(w, context, P, alpha);
    ifd.WriteMultiShort(out, 258, bps, aborting);
    if (w.PixelFormat() == ie32f && context.Compression != 6 && context.Compression != 7)
      ifd.WriteSingleShort(339, 3);
    ifd.WriteSingleShort(259, static_cast<std::uint16_t>(context.Compression));
    if (w.PixelFormat() != ie1g)
      ifd.WriteSingleShort(262, PhotometricTag(context.Photomet));
    else if (context.Photomet == ioTIFF_WHITEISZERO || context.Photomet == ioTIFF_BLACKISZERO)
      ifd.WriteSingleShort(262, context.Photomet == ioTIFF_WHITEISZERO ? 0 : 1);
    ifd.WriteString(out, 269, P.TIFF_DocumentName(), aborting);
    const bool fax = context.Compression >= 2 && context.Compression <= 4;
    if (fax) {
      ifd.WriteSingleShort(266, static_cast<std::uint16_t>(context.FillOrder));
      ifd.WriteSingleShort(284, 1);
      ifd.WriteSingleShort(327, 0);
    }

    // Image data.
    context.BitsPerSample = P.BitsPerSample();
    {
      const TAccessGuard readOnly(w, iedRead);
      if (context.Compression == 6)
        WriteOldJPEGStrip(Stream, w, ifd, context, Progress);
      else
        WriteTIFFStrips(Stream, w, ifd, context, Progress);
    }
    if (aborting) return result;

    // Tags after the image data.
    int spp = w.PixelFormat() == ie1g ? 1 : TIFFColorSamples(context);
    if (context.hasalpha) {
      ++spp;
      // Unassociated alpha: the colour samples are not premultiplied.
      ifd.WriteSingleShort(338, 2);
    }
    ifd.WriteSingleShort(277, static_cast<std::uint16_t>(spp));
    if (context.Predictor == 2) ifd.WriteSingleShort(317, 2);
    ifd.WriteString(Stream, 285, P.TIFF_PageName(), aborting);
    if (P.TIFF_XPos() != 0) ifd.WriteSingleRational(Stream, 286, P.TIFF_XPos(), aborting);
    if (P.TIFF_YPos() != 0) ifd.WriteSingleRational(Stream, 287, P.TIFF_YPos(), aborting);
    // T4Options belongs to Group 3 and T6Options to Group 4 (TIFF 6.0,
    // Section 11): libtiff warns about either one on a page of the other.
    if (context.Compression == 3) ifd.WriteSingleLong(292, static_cast<std::uint32_t>(context.T4Options));
    if (context.Compression == 4) ifd.WriteSingleLong(293, 0);
    ifd.WriteSingleLong(254, static_cast<std::uint32_t>(P.TIFF_NewSubfileType()));
    if (P.TIFF_PageNumber() >= 0 || P.TIFF_PageCount() >= 0) {
      const std::array<std::uint16_t, 2> page = {static_cast<std::uint16_t>(P.TIFF_PageNumber()),
                                                 static_cast<std::uint16_t>(P.TIFF_PageCount())};
      ifd.WriteMultiShort(Stream, 297, page, aborting);
    }
    WriteOptionalBlocks(Stream, ifd, P, aborting);
    if (context.Photomet == ioTIFF_RGBPALETTE && context.qt) {
      const std::vector<TRGB>& pal = context.qt->Palette();
      std::vector<std::uint16_t> map(pal.size() * 3);
      for (std::size_t i = 0; i < pal.size(); ++i) {
        map[i] = static_cast<std::uint16_t>(pal[i].r * 257);
        map[pal.size() + i] = static_cast<std::uint16_t>(pal[i].g * 257);
        map[2 * pal.size() + i] = static_cast<std::uint16_t>(pal[i].b * 257);
      }
      ifd.WriteMultiShort(Stream, 320, map, aborting);
    }
  }
  if (aborting) return result;

  // Finishing. The IFD goes in first and the header or chain link is
  // patched only when it is complete, so a failed write leaves the existing
  // pages as they were.
  const std::int64_t d = AlignStreamToWord(Stream, aborting);
  const std::uint32_t nextIFD = IsInsertion ? insertion.Next : 0;
  ifd.WriteIFD(Stream, nextIFD, aborting);
  const std::int64_t end = d + 2 + 12 * static_cast<std::int64_t>(ifd.Count()) + 4;
  if (metadata) {
    RelocateIFD(Stream, *metadata, true, d, end);
    Stream.SetPosition(end);
    WriteOrAbort(Stream, aborting, metadata->Memory(), metadata->Size());
  }
  if (aborting) return result;
  std::array<std::uint8_t, 8> header = {0x49, 0x49, 42, 0, 0, 0, 0, 0};
  PutU32(header.data() + 4, TIFFOffset(d));
  if (IsInsertion) {
    Stream.SetPosition(insertion.Link);
    WriteOrAbort(Stream, aborting, header.data() + 4, 4);
  } else {
    Stream.SetPosition(start);
    WriteOrAbort(Stream, aborting, header.data(), 8);
  }
  Stream.Seek(0, TSeekOrigin::soEnd);
  return result;
}

}  // namespace

int WriteTIFFPage(TStream& Stream, bool IsInsertion, TIEBitmap* Bitmap, TIOParams& IOParams,
                  TProgressRec& Progress) {
  // Every byte goes through the limit: a page that would reach 4 GiB is
  // refused before its first byte past the limit, and before the header or
  // the chain link could point at it.
  detail::TClassicTIFFLimitStream limited(Stream);
  const std::int64_t originalSize = IsInsertion ? Stream.Size() : 0;
  // After a refusal the existing file gets back its old length; its pages
  // were never touched.
  const auto restore = [&] {
    if (!IsInsertion) return;
    try {
      Stream.SetSize(originalSize);
    } catch (const std::exception&) {
      // The appended bytes stay unreferenced; the limit's error is the one
      // to report.
    }
  };
  try {
    const int result = WritePage(limited, IsInsertion, Bitmap, IOParams, Progress);
    limited.ThrowIfRefused();
    return result;
  } catch (const ETIFFOffsetLimit&) {
    restore();
    throw;
  } catch (...) {
    // A codec library that swallowed the refusal may have failed over it.
    if (!limited.Refused()) throw;
    restore();
  }
  throw ETIFFOffsetLimit();
}

}  // namespace ie
