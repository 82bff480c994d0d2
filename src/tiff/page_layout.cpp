#include "tiff/detail/page_layout.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <vector>

#include "tiff/detail/quantizer.h"
#include "tiff/detail/settings.h"
#include "tiff/detail/strip_writer.h"
#include "tiff/detail/tiff_vocabulary.h"

namespace ie {

namespace {

bool IsFaxCoding(TIOTIFFCompression c) {
  return c == ioTIFF_CCITT1D || c == ioTIFF_G3FAX1D || c == ioTIFF_G3FAX2D || c == ioTIFF_G4FAX;
}

bool IsBilevelTarget(const TIOParams& P) {
  return P.BitsPerSample() == 1 && P.SamplesPerPixel() == 1 &&
         (P.TIFF_PhotometInterpret() == ioTIFF_WHITEISZERO ||
          P.TIFF_PhotometInterpret() == ioTIFF_BLACKISZERO);
}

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

}  // namespace

namespace {

// The rules of Normalise, in the order they run; each sees the effects of
// the ones before.

// 32-bit RGB and CIELab pages are written through an RGB copy.
void WriteWideFormatsAsRGB(TWorkBitmap& Work) {
  const TIEPixelFormat f = Work->PixelFormat();
  if (f == ie32RGB || f == ieCIELab) Work.ConvertTo(ie24RGB);
}

// Grey, palette and float bitmaps are written as one sample. Grey and
// palette pages take the depth asked for when it is one the rows are packed
// in (1, 2, 4 or 8 bits, and 16 for grey); any other keeps the bitmap's own,
// so the tags always describe the data. From ie16g, 8 bits count as asked
// only with one sample: 8 bits and 3 samples are the parameters' defaults,
// which must not halve a 16-bit picture.
void TakeOneSampleDepth(TIOParams& P, TWorkBitmap& Work) {
  const int asked = P.BitsPerSample();
  const bool packed = asked == 1 || asked == 2 || asked == 4;
  switch (Work->PixelFormat()) {
    case ie8p:
      P.SetBitsPerSample(packed ? asked : 8);
      P.SetSamplesPerPixel(1);
      // A fax coding asks for a bilevel page: one bit of a palette page then
      // goes through the bilevel copy (rule 6), as one bit of a grey page does.
      P.SetTIFF_PhotometInterpret(asked == 1 && IsFaxCoding(P.TIFF_Compression()) ? ioTIFF_BLACKISZERO
                                                                                  : ioTIFF_RGBPALETTE);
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
}

// Both JPEG layouts hold 8-bit grey or colour samples only, so a 1-bit page
// goes out as grey or colour JPEG, never as a bilevel page.
void GiveJPEGEightBitSamples(TIOParams& P) {
  if (P.TIFF_Compression() == ioTIFF_JPEG || P.TIFF_Compression() == ioTIFF_OLDJPEG) {
    P.SetBitsPerSample(8);
    if (P.SamplesPerPixel() != 1 && P.SamplesPerPixel() != 3) P.SetSamplesPerPixel(3);
  }
}

// A bilevel or colour page asked for one 1-bit sample is written min-is-black
// whatever photometric was asked (the fax codings negate it later).
void MakeBilevelTargetMinIsBlack(TIOParams& P, TWorkBitmap& Work) {
  const TIEPixelFormat f = Work->PixelFormat();
  if ((f == ie1g || f == ie24RGB) && P.SamplesPerPixel() == 1 && P.BitsPerSample() == 1)
    P.SetTIFF_PhotometInterpret(ioTIFF_BLACKISZERO);
}

// A colour page asked for fewer than three 8-bit samples becomes a palette
// page; with an alpha channel it becomes uncompressed RGBA instead, since a
// palette cannot carry the alpha.
void NarrowColourToPaletteOrRGBA(TIOParams& P, TWorkBitmap& Work) {
  if (Work->PixelFormat() != ie24RGB || P.SamplesPerPixel() > 2 || P.BitsPerSample() != 8) return;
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

// A bilevel target gets a 1-bit page (the exact two colours of the page when
// it has only two, a threshold conversion otherwise); a 1-bit page for any
// other target is widened to RGB.
void MatchBilevelPageToTarget(const TIOParams& P, TWorkBitmap& Work) {
  if (IsBilevelTarget(P)) {
    if (Work->PixelFormat() != ie1g) {
      if (auto two = TwoColourReduction(*Work)) {
        Work.Adopt(std::move(two));
      } else {
        Work.ConvertTo(ie1g);
      }
    }
  } else if (Work->PixelFormat() == ie1g) {
    Work.ConvertTo(ie24RGB);
  }
}

// A one-sample target of 2 to 8 or 16 bits (or a 1-bit palette) gets a
// quantizer: a grey result is written min-is-black; a palette result keeps
// only the codings that take palette pages (LZW, PackBits, Deflate) and at
// most 8 bits. A colour page asked for one or four samples otherwise is
// written as three.
void ChooseIndexedOrColourSamples(TIOParams& P, TWorkBitmap& Work, TTIFFWriterContext& Context) {
  const int bits = P.BitsPerSample();
  if (P.SamplesPerPixel() == 1 && (bits <= 8 || bits == 16) &&
      (bits > 1 || P.TIFF_PhotometInterpret() == ioTIFF_RGBPALETTE) && Work->PixelFormat() != ie1g) {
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
  } else if ((P.SamplesPerPixel() == 1 || P.SamplesPerPixel() == 4) && Work->PixelFormat() == ie24RGB) {
    P.SetSamplesPerPixel(3);
    P.SetBitsPerSample(24);
    P.SetTIFF_PhotometInterpret(ioTIFF_BLACKISZERO);
  }
}

// A palette holds one sample per pixel: with more samples the page is RGB.
void PaletteWithSeveralSamplesIsRGB(TIOParams& P) {
  if (P.TIFF_PhotometInterpret() == ioTIFF_RGBPALETTE && P.SamplesPerPixel() >= 2)
    P.SetTIFF_PhotometInterpret(ioTIFF_RGB);
}

// A 48-bit page is written as three 16-bit RGB samples, whatever was asked.
void WriteRGB48AsIs(TIOParams& P, TWorkBitmap& Work) {
  if (Work->PixelFormat() == ie48RGB) {
    P.SetSamplesPerPixel(3);
    P.SetBitsPerSample(16);
    P.SetTIFF_PhotometInterpret(ioTIFF_RGB);
  }
}

// Colour samples deeper than 8 bits exist only for 48-bit pages: any other
// several-sample target of 9 bits or more is 8-bit RGB.
void LimitColourSamplesToEightBits(TIOParams& P) {
  if (P.BitsPerSample() >= 9 && P.SamplesPerPixel() != 1) {
    P.SetSamplesPerPixel(3);
    P.SetBitsPerSample(8);
    P.SetTIFF_PhotometInterpret(ioTIFF_RGB);
  }
}

// Three 8-bit samples are colour: a grey photometric with them is RGB.
void ThreeGreySamplesAreRGB(TIOParams& P) {
  if ((P.TIFF_PhotometInterpret() == ioTIFF_WHITEISZERO ||
       P.TIFF_PhotometInterpret() == ioTIFF_BLACKISZERO) &&
      P.BitsPerSample() == 8 && P.SamplesPerPixel() == 3)
    P.SetTIFF_PhotometInterpret(ioTIFF_RGB);
}

// One 1-bit sample cannot be RGB: it is min-is-black.
void OneBitRGBIsMinIsBlack(TIOParams& P) {
  if (P.TIFF_PhotometInterpret() == ioTIFF_RGB && P.SamplesPerPixel() == 1 && P.BitsPerSample() == 1)
    P.SetTIFF_PhotometInterpret(ioTIFF_BLACKISZERO);
}

// Only the JPEG coding stores YCbCr; any other writes RGB.
void YCbCrOnlyWithJPEG(TIOParams& P) {
  if (P.TIFF_PhotometInterpret() == ioTIFF_YCBCR && P.TIFF_Compression() != ioTIFF_JPEG)
    P.SetTIFF_PhotometInterpret(ioTIFF_RGB);
}

// RGB has three colour samples (an alpha sample is added apart).
void RGBHasThreeSamples(TIOParams& P) {
  if (P.TIFF_PhotometInterpret() == ioTIFF_RGB && P.SamplesPerPixel() >= 4) P.SetSamplesPerPixel(3);
}

// A CMYK page is written as four 8-bit CMYK samples, whatever was asked.
void WriteCMYKAsIs(TIOParams& P, TWorkBitmap& Work) {
  if (Work->PixelFormat() == ieCMYK) {
    P.SetSamplesPerPixel(4);
    P.SetBitsPerSample(8);
    P.SetTIFF_PhotometInterpret(ioTIFF_CMYK);
  }
}

// A colour page written as colour samples has 8 bits per sample whatever
// was asked; a grey or palette one needs its quantizer.
void SettleColourPageDepth(TIOParams& P, TWorkBitmap& Work, TTIFFWriterContext& Context) {
  if (Work->PixelFormat() != ie24RGB) return;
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

}  // namespace

void Normalise(TIOParams& P, TWorkBitmap& Work, TTIFFWriterContext& Context) {
  WriteWideFormatsAsRGB(Work);
  TakeOneSampleDepth(P, Work);
  GiveJPEGEightBitSamples(P);
  MakeBilevelTargetMinIsBlack(P, Work);
  NarrowColourToPaletteOrRGBA(P, Work);
  MatchBilevelPageToTarget(P, Work);
  ChooseIndexedOrColourSamples(P, Work, Context);
  PaletteWithSeveralSamplesIsRGB(P);
  WriteRGB48AsIs(P, Work);
  LimitColourSamplesToEightBits(P);
  ThreeGreySamplesAreRGB(P);
  OneBitRGBIsMinIsBlack(P);
  YCbCrOnlyWithJPEG(P);
  RGBHasThreeSamples(P);
  // Again: the rules since may have changed a 48-bit page's samples.
  WriteRGB48AsIs(P, Work);
  WriteCMYKAsIs(P, Work);
  SettleColourPageDepth(P, Work, Context);
}

namespace {

struct TCompressionRow {
  int Code;
  int T4Options;
  bool Negate;
};

// The coding's Compression tag value; Group 3 two-dimensional coding sets
// bit 0 of T4Options; the fax codings store black as 1 (white is zero), so
// the writer negates the pixels. An unknown coding writes the page as it is.
TCompressionRow CompressionFor(TIOTIFFCompression c) {
  const TTIFFCoding* coding = FindTIFFCoding(c);
  if (!coding) return {tiffcoding::None, 0, false};
  return {coding->Tag, c == ioTIFF_G3FAX2D ? 1 : 0, coding->Fax};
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

}  // namespace

void DeriveContext(TIOParams& P, TWorkBitmap& Work, TTIFFWriterContext& Context) {
  Context.T4Options = 0;
  Context.Photomet = PhotometFromParams(P.TIFF_PhotometInterpret());
  if (Context.Photomet == ioTIFF_CMYK) P.SetSamplesPerPixel(4);
  const TCompressionRow row = CompressionFor(P.TIFF_Compression());
  Context.Compression = row.Code;
  Context.T4Options = row.T4Options;
  // Horizontal differencing for LZW, and for Deflate pages that ask for it
  // (by default they stay one unpredicted strip).
  const bool zip = row.Code == tiffcoding::Deflate && P.TIFF_ZIPPredictor();
  Context.Predictor = row.Code == tiffcoding::LZW || zip ? 2 : 0;
  bool negate = row.Negate;
  if (tiffcoding::IsJPEG(row.Code)) {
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
      // The fax codings hold one bit per pixel only: the page goes out
      // uncompressed, and the parameters say so.
      Context.Compression = tiffcoding::None;
      P.SetTIFF_Compression(ioTIFF_UNCOMPRESSED);
      negate = false;
    } else {
      Context.Photomet = ioTIFF_WHITEISZERO;
    }
  }
  const int spp = P.SamplesPerPixel();
  const int bits = P.BitsPerSample();
  const bool alpha = Work->HasAlphaChannel(true);
  if (zip) {
    // 8- and 16-bit grey, RGB and CMYK samples; not palette indexes, bits
    // packed below 8, float samples or an alpha sample.
    const TIEPixelFormat f = Work->PixelFormat();
    if (!((bits == 8 || bits == 16) && f != ie1g && f != ie32f &&
          (Context.Photomet == ioTIFF_BLACKISZERO || Context.Photomet == ioTIFF_RGB ||
           Context.Photomet == ioTIFF_CMYK) &&
          !alpha))
      Context.Predictor = 1;
  } else if (!(bits == 8 && (spp == 1 || spp == 3) && Context.Photomet != ioTIFF_RGBPALETTE &&
               Context.Photomet != ioTIFF_BLACKISZERO && !alpha)) {
    Context.Predictor = 1;
  }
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
  const bool jpeg = tiffcoding::IsJPEG(Context.Compression);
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

}  // namespace ie
