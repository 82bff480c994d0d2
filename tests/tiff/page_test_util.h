// Writing pages into memory and reading them back through libtiff.
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <imaging/image/bitmap.h>
#include <imaging/image/params.h>
#include <imaging/streams/memory_stream.h>
#include <imaging/streams/progress.h>
#include <imaging/tiff/page_writer.h>
#include "tiff/tiff_oracle.h"

namespace ie {

namespace tifftest {

struct TPageWrite {
  int Result = 0;
  bool Aborted = false;
};

/// WriteTIFFPage into Stream with a fresh abort flag.
inline TPageWrite WritePage(TStream& Stream, bool Insert, TIEBitmap* Bitmap, TIOParams& Params) {
  TIEAbortFlag aborting{false};
  TProgressRec progress;
  progress.Aborting = &aborting;
  TPageWrite w;
  w.Result = WriteTIFFPage(Stream, Insert, Bitmap, Params, progress);
  w.Aborted = aborting;
  return w;
}

inline void SaveFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> LoadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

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

/// Reads directory Page of the TIFF at path; Messages collects libtiff's
/// complaints.
inline TDecodedPage ReadPage(const std::string& path, int Page = 0, bool Rgba = false) {
  TDecodedPage p;
  TTIFFHandle t(TIFFOpen(path.c_str(), "r"));
  if (!t || !TIFFSetDirectory(t.get(), static_cast<tdir_t>(Page))) return p;
  TIFF* tif = t.get();
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.Width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.Height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &p.Bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &p.Samples);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &p.Photometric);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &p.Compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &p.SampleFormat);
  if (p.Compression == COMPRESSION_LZW || p.Compression == COMPRESSION_DEFLATE)
    TIFFGetFieldDefaulted(tif, TIFFTAG_PREDICTOR, &p.Predictor);
  TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &p.FillOrder);
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &p.RowsPerStrip);
  p.Strips = TIFFNumberOfStrips(tif);
  std::uint16_t nextra = 0;
  std::uint16_t* extra = nullptr;
  if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &nextra, &extra)) p.ExtraSamples.assign(extra, extra + nextra);
  std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
  if (p.Photometric == PHOTOMETRIC_PALETTE && TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b)) {
    const std::size_t n = std::size_t{1} << p.Bits;
    p.Red.assign(r, r + n);
    p.Green.assign(g, g + n);
    p.Blue.assign(b, b + n);
  }
  if (Rgba) {
    p.Rgba.resize(static_cast<std::size_t>(p.Width) * p.Height);
    if (!TIFFReadRGBAImageOriented(tif, p.Width, p.Height, p.Rgba.data(), ORIENTATION_TOPLEFT, 0)) return p;
  } else {
    for (std::uint32_t y = 0; y < p.Height; ++y) {
      Bytes row(static_cast<std::size_t>(TIFFScanlineSize(tif)));
      if (TIFFReadScanline(tif, row.data(), y, 0) < 0) return p;
      p.Rows.push_back(std::move(row));
    }
  }
  p.Ok = true;
  return p;
}

/// A page written by WriteTIFFPage as a new file at path and read back by
/// libtiff, with libtiff's complaints while reading.
struct TRoundTrip {
  TPageWrite Write;
  TDecodedPage Page;
  std::vector<std::string> Messages;
};

inline TRoundTrip WriteAndRead(const std::string& path, TIEBitmap* Bitmap, TIOParams& Params) {
  TRoundTrip r;
  TMemoryStream out;
  r.Write = WritePage(out, false, Bitmap, Params);
  SaveFile(path, out.Data());
  TLibtiffMessages messages;
  r.Page = ReadPage(path);
  r.Messages = std::move(messages.Messages);
  return r;
}

inline int CountPages(const std::string& path) {
  TTIFFHandle t(TIFFOpen(path.c_str(), "r"));
  return t ? static_cast<int>(TIFFNumberOfDirectories(t.get())) : -1;
}

/// The Compression tag libtiff should read for a lossless or fax coding.
inline std::uint16_t CompressionTag(TIOTIFFCompression c) {
  switch (c) {
    case ioTIFF_CCITT1D:
      return 2;
    case ioTIFF_G3FAX1D:
    case ioTIFF_G3FAX2D:
      return 3;
    case ioTIFF_G4FAX:
      return 4;
    case ioTIFF_LZW:
      return 5;
    case ioTIFF_PACKBITS:
      return 32773;
    case ioTIFF_ZIP:
      return 32946;
    default:
      return 1;
  }
}

}  // namespace tifftest

}  // namespace ie
