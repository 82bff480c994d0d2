// libtiff as the independent reader of what the toolkit's TIFF writers
// produce, shared by the tests and the fuzz targets: a catcher of libtiff's
// complaints, a TIFF in memory, and one page as libtiff decodes it. No
// GoogleTest here: the fuzz targets use it too.
#pragma once

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ie::testsupport {

using Bytes = std::vector<std::uint8_t>;

/// Collects libtiff's warnings and errors while alive; a clean read leaves
/// Messages empty. One at a time (libtiff's handlers are global; tests and
/// fuzz targets run one case at a time).
class TLibtiffMessages {
 public:
  TLibtiffMessages() {
    Instance() = this;
    fOldWarning = TIFFSetWarningHandler(&Handler);
    fOldError = TIFFSetErrorHandler(&Handler);
  }
  ~TLibtiffMessages() {
    TIFFSetWarningHandler(fOldWarning);
    TIFFSetErrorHandler(fOldError);
    Instance() = nullptr;
  }
  TLibtiffMessages(const TLibtiffMessages&) = delete;
  TLibtiffMessages& operator=(const TLibtiffMessages&) = delete;

  std::vector<std::string> Messages;
  /// The first message, or "" when there is none.
  std::string First() const { return Messages.empty() ? std::string() : Messages.front(); }

 private:
  static TLibtiffMessages*& Instance() {
    static TLibtiffMessages* instance = nullptr;
    return instance;
  }
  static void Handler(const char* module, const char* fmt, va_list ap) {
    char text[1024];
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (Instance()) Instance()->Messages.push_back(std::string(module ? module : "") + ": " + text);
  }
  TIFFErrorHandler fOldWarning;
  TIFFErrorHandler fOldError;
};

struct TTIFFCloser {
  void operator()(TIFF* t) const {
    if (t) TIFFClose(t);
  }
};
/// A TIFF opened by TIFFOpen, closed when it goes.
using TTIFFHandle = std::unique_ptr<TIFF, TTIFFCloser>;

/// A TIFF in memory, opened through libtiff's client interface.
class TMemoryTIFF {
 public:
  /// Mode "r", or "rh" to read the header only (a damaged first IFD).
  TMemoryTIFF(const Bytes& File, const char* Mode) : fFile(File) {
    fTif = TIFFClientOpen("memory", Mode, reinterpret_cast<thandle_t>(this), &ReadProc, &WriteProc, &SeekProc,
                          &CloseProc, &SizeProc, &MapProc, &UnmapProc);
  }
  ~TMemoryTIFF() {
    if (fTif) TIFFClose(fTif);
  }
  TMemoryTIFF(const TMemoryTIFF&) = delete;
  TMemoryTIFF& operator=(const TMemoryTIFF&) = delete;
  TIFF* get() const { return fTif; }
  explicit operator bool() const { return fTif != nullptr; }

 private:
  static TMemoryTIFF& Self(thandle_t h) { return *reinterpret_cast<TMemoryTIFF*>(h); }
  static tmsize_t ReadProc(thandle_t h, void* buf, tmsize_t size) {
    TMemoryTIFF& m = Self(h);
    if (m.fPos >= m.fFile.size() || size <= 0) return 0;
    const std::size_t n = std::min(static_cast<std::size_t>(size), m.fFile.size() - m.fPos);
    std::memcpy(buf, m.fFile.data() + m.fPos, n);
    m.fPos += n;
    return static_cast<tmsize_t>(n);
  }
  static tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return 0; }
  static toff_t SeekProc(thandle_t h, toff_t off, int whence) {
    TMemoryTIFF& m = Self(h);
    const std::uint64_t base = whence == SEEK_CUR ? m.fPos : whence == SEEK_END ? m.fFile.size() : 0;
    m.fPos = static_cast<std::size_t>(base + off);
    return m.fPos;
  }
  static int CloseProc(thandle_t) { return 0; }
  static toff_t SizeProc(thandle_t h) { return Self(h).fFile.size(); }
  static int MapProc(thandle_t, void**, toff_t*) { return 0; }
  static void UnmapProc(thandle_t, void*, toff_t) {}

  const Bytes& fFile;
  std::size_t fPos = 0;
  TIFF* fTif = nullptr;
};

/// One page as libtiff decodes it: its tags and its rows of raw samples.
struct TDecodedPage {
  bool Ok = false;
  std::uint32_t Width = 0, Height = 0, RowsPerStrip = 0, Strips = 0;
  std::uint16_t Bits = 0, Samples = 0, Photometric = 0, Compression = 0, SampleFormat = 1, Predictor = 1;
  std::uint16_t FillOrder = 1;
  std::vector<std::uint16_t> ExtraSamples;
  std::vector<std::uint16_t> Red, Green, Blue;  // ColorMap
  std::vector<Bytes> Rows;
  std::vector<std::uint32_t> Rgba;  // TIFFReadRGBAImageOriented, top-left origin

  /// Sample s of pixel x of row y, widened to 8 bits (16-bit samples keep
  /// their high byte, floats are scaled from 0..1).
  int Sample8(int x, int y, int s) const {
    const Bytes& r = Rows[static_cast<std::size_t>(y)];
    const std::size_t i = static_cast<std::size_t>(x) * Samples + static_cast<std::size_t>(s);
    switch (Bits) {
      case 8:
        return r[i];
      case 16:
        return r[2 * i + 1];
      case 32: {
        float f;
        std::memcpy(&f, &r[4 * i], 4);
        return static_cast<int>(std::lround(std::clamp(f, 0.0f, 1.0f) * 255));
      }
      default: {
        const std::size_t bit = i * Bits;
        int v = 0;
        for (int b = 0; b < Bits; ++b)
          v = (v << 1) | ((r[(bit + static_cast<std::size_t>(b)) >> 3] >>
                           (7 - ((bit + static_cast<std::size_t>(b)) & 7))) &
                          1);
        return v * 255 / ((1 << Bits) - 1);
      }
    }
  }
  /// The raw 16-bit sample.
  std::uint16_t Sample16(int x, int y, int s) const {
    const Bytes& r = Rows[static_cast<std::size_t>(y)];
    const std::size_t i = (static_cast<std::size_t>(x) * Samples + static_cast<std::size_t>(s)) * 2;
    return static_cast<std::uint16_t>(r[i] | (r[i + 1] << 8));
  }

  /// The colour of a pixel as red, green, blue, alpha (8 bits each).
  std::array<int, 4> Colour(int x, int y) const {
    switch (Photometric) {
      case PHOTOMETRIC_MINISWHITE: {
        const int v = 255 - Sample8(x, y, 0);
        return {v, v, v, 255};
      }
      case PHOTOMETRIC_MINISBLACK: {
        const int v = Sample8(x, y, 0);
        return {v, v, v, 255};
      }
      case PHOTOMETRIC_PALETTE: {
        const Bytes& r = Rows[static_cast<std::size_t>(y)];
        int i = 0;
        if (Bits == 8) {
          i = r[static_cast<std::size_t>(x)];
        } else {
          const std::size_t bit = static_cast<std::size_t>(x) * Bits;
          for (int b = 0; b < Bits; ++b)
            i = (i << 1) | ((r[(bit + static_cast<std::size_t>(b)) >> 3] >>
                             (7 - ((bit + static_cast<std::size_t>(b)) & 7))) &
                            1);
        }
        const auto k = static_cast<std::size_t>(i);
        return {Red[k] >> 8, Green[k] >> 8, Blue[k] >> 8, 255};
      }
      case PHOTOMETRIC_SEPARATED: {
        const int k = Sample8(x, y, 3);
        const auto ink = [&](int s) { return ((255 - Sample8(x, y, s)) * (255 - k) + 127) / 255; };
        return {ink(0), ink(1), ink(2), Samples > 4 ? Sample8(x, y, 4) : 255};
      }
      default:
        return {Sample8(x, y, 0), Sample8(x, y, 1), Sample8(x, y, 2), Samples > 3 ? Sample8(x, y, 3) : 255};
    }
  }
};

/// How DecodePage reads a page's pixels.
enum class TDecode {
  Scanlines,  ///< TIFFReadScanline, row by row, into Rows
  Strips,     ///< TIFFReadEncodedStrip, strip by strip, into Rows; JPEG YCbCr as RGB; old-style JPEG through
              ///< RGBA only
  Rgba,       ///< TIFFReadRGBAImageOriented into Rgba
};

/// The tags of the current directory of Tif.
inline void ReadTags(TIFF* Tif, TDecodedPage& p) {
  TIFFGetField(Tif, TIFFTAG_IMAGEWIDTH, &p.Width);
  TIFFGetField(Tif, TIFFTAG_IMAGELENGTH, &p.Height);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_BITSPERSAMPLE, &p.Bits);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_SAMPLESPERPIXEL, &p.Samples);
  TIFFGetField(Tif, TIFFTAG_PHOTOMETRIC, &p.Photometric);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_COMPRESSION, &p.Compression);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_SAMPLEFORMAT, &p.SampleFormat);
  if (p.Compression == COMPRESSION_LZW || p.Compression == COMPRESSION_DEFLATE)
    TIFFGetFieldDefaulted(Tif, TIFFTAG_PREDICTOR, &p.Predictor);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_FILLORDER, &p.FillOrder);
  TIFFGetFieldDefaulted(Tif, TIFFTAG_ROWSPERSTRIP, &p.RowsPerStrip);
  p.Strips = TIFFNumberOfStrips(Tif);
  std::uint16_t nextra = 0;
  std::uint16_t* extra = nullptr;
  if (TIFFGetField(Tif, TIFFTAG_EXTRASAMPLES, &nextra, &extra)) p.ExtraSamples.assign(extra, extra + nextra);
  std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
  if (p.Photometric == PHOTOMETRIC_PALETTE && TIFFGetField(Tif, TIFFTAG_COLORMAP, &r, &g, &b)) {
    const std::size_t n = std::size_t{1} << p.Bits;
    p.Red.assign(r, r + n);
    p.Green.assign(g, g + n);
    p.Blue.assign(b, b + n);
  }
}

/// Reads directory Page of an open TIFF: its tags, then its pixels as How
/// says. Ok when every row (or the RGBA image) was read.
inline TDecodedPage DecodePage(TIFF* Tif, int Page, TDecode How = TDecode::Scanlines) {
  TDecodedPage p;
  if (!TIFFSetDirectory(Tif, static_cast<tdir_t>(Page))) return p;
  ReadTags(Tif, p);
  switch (How) {
    case TDecode::Rgba:
      p.Rgba.resize(static_cast<std::size_t>(p.Width) * p.Height);
      p.Ok = TIFFReadRGBAImageOriented(Tif, p.Width, p.Height, p.Rgba.data(), ORIENTATION_TOPLEFT, 0) != 0;
      return p;
    case TDecode::Scanlines:
      for (std::uint32_t y = 0; y < p.Height; ++y) {
        Bytes row(static_cast<std::size_t>(TIFFScanlineSize(Tif)));
        if (TIFFReadScanline(Tif, row.data(), y, 0) < 0) return p;
        p.Rows.push_back(std::move(row));
      }
      p.Ok = true;
      return p;
    case TDecode::Strips:
      break;
  }
  if (p.Compression == COMPRESSION_OJPEG) {
    // libtiff's old-style decoder serves the RGBA interface (one or three
    // samples); the rows stay empty.
    std::vector<std::uint32_t> rgba(static_cast<std::size_t>(p.Width) * p.Height);
    p.Ok = p.Samples != 4 &&
           TIFFReadRGBAImageOriented(Tif, p.Width, p.Height, rgba.data(), ORIENTATION_TOPLEFT, 0);
    return p;
  }
  if (p.Compression == COMPRESSION_JPEG && p.Photometric == PHOTOMETRIC_YCBCR)
    TIFFSetField(Tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  const tmsize_t rowBytes = TIFFScanlineSize(Tif);
  if (rowBytes <= 0 || p.RowsPerStrip == 0) return p;
  const tmsize_t stripSize = TIFFStripSize(Tif);
  Bytes strip(static_cast<std::size_t>(stripSize));
  for (std::uint32_t s = 0; s < TIFFNumberOfStrips(Tif); ++s) {
    const tmsize_t n = TIFFReadEncodedStrip(Tif, s, strip.data(), stripSize);
    if (n < 0) return p;
    for (tmsize_t at = 0; at + rowBytes <= n && p.Rows.size() < p.Height; at += rowBytes)
      p.Rows.emplace_back(strip.begin() + at, strip.begin() + at + rowBytes);
  }
  p.Ok = p.Rows.size() == p.Height;
  return p;
}

/// Reads directory Page of the TIFF file at Path, row by row (or, with
/// Rgba, as one RGBA image).
inline TDecodedPage ReadPage(const std::string& Path, int Page = 0, bool Rgba = false) {
  TTIFFHandle t(TIFFOpen(Path.c_str(), "r"));
  if (!t) return TDecodedPage{};
  return DecodePage(t.get(), Page, Rgba ? TDecode::Rgba : TDecode::Scanlines);
}

/// The number of pages libtiff finds in the file at Path; -1 when it cannot
/// open it.
inline int CountPages(const std::string& Path) {
  TTIFFHandle t(TIFFOpen(Path.c_str(), "r"));
  return t ? static_cast<int>(TIFFNumberOfDirectories(t.get())) : -1;
}

}  // namespace ie::testsupport
