// A new TIFF page from random parameters and a small random image. libtiff
// must open it and decode every strip without a warning; a lossless coding
// must decode to the same samples as the uncompressed page; simple layouts
// must decode to the source's own pixels.
//
// Input: pixel format, size, parameters, then the pixels (cycled).
#include <cstdint>
#include <memory>
#include <string>

#include <imaging/image/bitmap.h>
#include <imaging/image/params.h>
#include <imaging/streams/memory_stream.h>
#include <imaging/streams/progress.h>
#include <imaging/tiff/compression.h>
#include <imaging/tiff/page_writer.h>
#include "fuzz_util.h"

namespace {

using namespace ie;
using namespace ie::fuzz;

struct TSettings {
  int Bits, Samples, StripCount, FillOrder, ZipLevel, Quality;
  TIOTIFFPhotometInterpret Photometric;
  TIOTIFFCompression Compression;
  TIOJPEGColorspace JpegColorSpace;
};

bool Lossless(TIOTIFFCompression c) {
  const TTIFFCoding* coding = FindTIFFCoding(c);
  return coding == nullptr || !coding->Lossy;
}

Bytes Write(TIEBitmap& Bitmap, const TSettings& s, TIOTIFFCompression Compression, TIOParams& Params) {
  Params.SetBitsPerSample(s.Bits);
  Params.SetSamplesPerPixel(s.Samples);
  Params.SetTIFF_PhotometInterpret(s.Photometric);
  Params.SetTIFF_Compression(Compression);
  Params.SetTIFF_StripCount(s.StripCount);
  Params.SetTIFF_FillOrder(s.FillOrder);
  Params.SetTIFF_ZIPCompression(s.ZipLevel);
  Params.SetTIFF_JPEGQuality(s.Quality);
  Params.SetTIFF_JPEGColorSpace(s.JpegColorSpace);
  TMemoryStream out;
  TIEAbortFlag aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  const int result = WriteTIFFPage(out, false, &Bitmap, Params, progress);
  Check(result == 1, "new page result " + std::to_string(result));
  Check(!aborting, "page aborted");
  return out.Data();
}

struct TLibtiffRunLimit {};

TDecodedPage Read(const Bytes& File, const char* What) {
  TLibtiffMessages messages;
  TMemoryTIFF tif(File, "r");
  Check(static_cast<bool>(tif), std::string(What) + ": libtiff cannot open it: " + messages.First());
  TDecodedPage page = DecodePage(tif.get(), 0);
  // libtiff warns on every old-style JPEG page and cannot decode a CMYK one.
  std::erase_if(messages.Messages,
                [](const std::string& m) { return m.starts_with("OJPEGSetupDecode: Deprecated"); });
  if (page.Compression == COMPRESSION_OJPEG && page.Samples == 4) page.Ok = true;
  // libtiff 4.5 sizes its run buffer for one-dimensional fax rows too small
  // by one when the width is a multiple of 32: a row that starts black and
  // changes at every pel (width + 1 runs, the first the white run of 0 that
  // T.4 asks for) overflows it. The coding is the only one T.4 allows.
  const bool faxRuns = page.Compression == COMPRESSION_CCITTRLE || page.Compression == COMPRESSION_CCITTFAX3;
  if (faxRuns && page.Width % 32 == 0 &&
      messages.First().find("Buffer overflow at line") != std::string::npos)
    throw TLibtiffRunLimit{};
  Check(page.Ok, std::string(What) + ": libtiff cannot decode it: " + messages.First());
  Check(messages.Messages.empty(), std::string(What) + ": libtiff says " + messages.First());
  return page;
}

// Layouts that hold the bitmap's own samples must give them back.
void CheckSourcePixels(TIEBitmap& Bitmap, const TDecodedPage& Page) {
  const auto fail = [](int x, int y) {
    Fail("pixel " + std::to_string(x) + "," + std::to_string(y) + " differs from the source");
  };
  const int w = Bitmap.Width(), h = Bitmap.Height();
  const TIEPixelFormat f = Bitmap.PixelFormat();
  for (int y = 0; y < h; ++y) {
    const Bytes& r = Page.Rows[static_cast<std::size_t>(y)];
    for (int x = 0; x < w; ++x) {
      const auto i = static_cast<std::size_t>(x);
      if (f == ie24RGB && Page.Photometric == PHOTOMETRIC_RGB && Page.Bits == 8 && Page.Samples >= 3) {
        const TRGB c = Bitmap.Pixels_ie24RGB(x, y);
        const std::uint8_t* p = &r[i * Page.Samples];
        if (p[0] != c.r || p[1] != c.g || p[2] != c.b) fail(x, y);
      } else if ((f == ie8g || f == ie8p) && Page.Bits == 8 && Page.Samples == 1 &&
                 (f == ie8g ? Page.Photometric == PHOTOMETRIC_MINISBLACK
                            : Page.Photometric == PHOTOMETRIC_PALETTE)) {
        if (r[i] != Bitmap.Pixels_ie8(x, y)) fail(x, y);
      } else if (f == ie16g && Page.Bits == 16 && Page.Samples == 1) {
        if ((r[2 * i] | (r[2 * i + 1] << 8)) != Bitmap.Pixels_ie16g(x, y)) fail(x, y);
      } else if (f == ie1g && Page.Bits == 1 && Page.Samples == 1 &&
                 Page.Photometric <= PHOTOMETRIC_MINISBLACK) {
        const bool set = ((r[i >> 3] >> (7 - (i & 7))) & 1) != 0;
        if (set != (Page.Photometric == PHOTOMETRIC_MINISWHITE ? !Bitmap.Pixels_ie1g(x, y)
                                                               : Bitmap.Pixels_ie1g(x, y)))
          fail(x, y);
      } else {
        return;
      }
    }
  }
}

int TestOneInput(const std::uint8_t* Data, std::size_t Size);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
  try {
    return TestOneInput(Data, Size);
  } catch (const TLibtiffRunLimit&) {
    return 0;
  }
}

namespace {

int TestOneInput(const std::uint8_t* Data, std::size_t Size) {
  TInput in(Data, Size);
  const TIEPixelFormat format =
      in.Pick({ie1g, ie8p, ie8g, ie16g, ie24RGB, ie32f, ieCMYK, ie48RGB, ie32RGB, ieCIELab});
  const int width = in.Range(1, 40);
  const int height = in.Range(1, 40);
  TSettings s{};
  s.Bits = in.Pick({1, 2, 4, 8, 16, 3, 24, 32, 0, 12});
  s.Samples = in.Range(0, 5);
  s.Photometric = static_cast<TIOTIFFPhotometInterpret>(in.Range(0, 7));
  s.Compression = static_cast<TIOTIFFCompression>(in.Range(0, 11));
  s.StripCount = in.Pick({0, 0, 1, 2, 3, 7, 40, 100});
  s.FillOrder = in.Pick({1, 2});  // other values are copied into the tag as given, which libtiff rejects
  s.ZipLevel = in.Range(0, 3);
  s.Quality = in.Range(1, 100);
  s.JpegColorSpace = static_cast<TIOJPEGColorspace>(in.Range(0, 4));
  const bool alpha = in.Flag();
  const int levels = in.Pick({2, 4, 16, 256});  // few colours keep palettes exact

  TIEBitmap bitmap(width, height, format);
  if (bitmap.IsEmpty()) return 0;
  std::size_t k = 0;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = bitmap.ScanLine(y);
    const std::size_t bytes = (static_cast<std::size_t>(width) * bitmap.BitCount() + 7) / 8;
    for (std::size_t i = 0; i < bytes; ++i) {
      std::uint8_t v = static_cast<std::uint8_t>(in.Cycled(k++) % levels * (255 / (levels - 1)));
      if (format == ie32f && i % 4 == 3) v &= 0x3F;  // finite floats of moderate size
      row[i] = v;
    }
  }
  if (format == ie8p)
    for (int i = 0; i < 256; ++i)
      bitmap.SetPalette(i, TRGB{in.Cycled(k + 3 * i), in.Cycled(k + 3 * i + 1), in.Cycled(k + 3 * i + 2)});
  if (alpha && (format == ie24RGB || format == ieCMYK))
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) bitmap.SetAlpha(x, y, in.Cycled(k++));

  TIOParams params;
  const Bytes file = Write(bitmap, s, s.Compression, params);
  if (s.Compression == ioTIFF_OLDJPEG &&
      (s.JpegColorSpace == ioJPEG_RGB || s.JpegColorSpace == ioJPEG_YCbCrK)) {
    // libtiff takes every old-style RGB page for YCbCr (and then finds its
    // sampling wrong): it can only be asked to open one.
    TLibtiffMessages quiet;
    Check(static_cast<bool>(TMemoryTIFF(file, "r")), "libtiff cannot open an old-style RGB page");
    return 0;
  }
  const TDecodedPage page = Read(file, "page");
  Check(page.Width == static_cast<std::uint32_t>(width) && page.Height == static_cast<std::uint32_t>(height),
        "wrong size");

  // The parameters say what was written.
  Check(params.BitsPerSample() == page.Bits || Lossless(params.TIFF_Compression()) == false,
        "BitsPerSample parameter " + std::to_string(params.BitsPerSample()) + " but the page has " +
            std::to_string(page.Bits));

  if (Lossless(params.TIFF_Compression())) CheckSourcePixels(bitmap, page);

  if (!Lossless(s.Compression) || s.Compression == ioTIFF_UNCOMPRESSED) return 0;
  // The same page uncompressed: the decoded samples must agree, bit for bit
  // (a fax page holds the bits inverted, as WhiteIsZero).
  TIOParams plainParams;
  const TDecodedPage plain = Read(Write(bitmap, s, ioTIFF_UNCOMPRESSED, plainParams), "uncompressed page");
  // A coding that changes the layout; a fax coding also writes a
  // black-and-white palette page as a bilevel one.
  if (plain.Bits != page.Bits || plain.Samples != page.Samples) return 0;
  if ((plain.Photometric == PHOTOMETRIC_PALETTE) != (page.Photometric == PHOTOMETRIC_PALETTE)) return 0;
  const bool inverted = plain.Photometric != page.Photometric;
  Check(!inverted || (plain.Photometric <= 1 && page.Photometric <= 1), "photometric changed by the coding");
  for (std::uint32_t y = 0; y < page.Height; ++y) {
    const Bytes& a = page.Rows[y];
    const Bytes& b = plain.Rows[y];
    Check(a.size() == b.size(), "row sizes differ");
    const std::size_t bits = static_cast<std::size_t>(page.Width) * page.Bits * page.Samples;
    for (std::size_t i = 0; i < bits; ++i) {
      const int va = (a[i >> 3] >> (7 - (i & 7))) & 1;
      const int vb = (b[i >> 3] >> (7 - (i & 7))) & 1;
      Check((va ^ (inverted ? 1 : 0)) == vb, "lossless coding changed row " + std::to_string(y));
    }
  }
  return 0;
}

}  // namespace
