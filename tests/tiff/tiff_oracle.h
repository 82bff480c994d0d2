// Helpers of the TIFF tests around the shared libtiff oracle (tests/support):
// raw-strip files written through libtiff, strips read back, noise bytes.
#pragma once

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/libtiff_oracle.h"
#include "support/temp_dir.h"

namespace ie {

namespace tifftest {

// libtiff's complaints, the file handle and the temporary folder are the
// ones every test and fuzz target shares.
using testsupport::Bytes;
using testsupport::TLibtiffMessages;
using testsupport::TTempDir;
using testsupport::TTIFFHandle;

/// The tags a raw-strip file needs for libtiff to decode our strips.
struct TRawLayout {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint16_t BitsPerSample = 8;
  std::uint16_t SamplesPerPixel = 1;
  std::uint16_t Compression = 1;
  std::uint16_t Photometric = PHOTOMETRIC_MINISBLACK;
  std::uint32_t RowsPerStrip = 0;
  std::uint16_t FillOrder = 1;
  std::uint32_t T4Options = 0;
  std::uint16_t Predictor = 1;
};

/// Writes strips coded by us into a TIFF through TIFFWriteRawStrip.
inline void WriteRawTIFF(const std::string& path, const TRawLayout& l, const std::vector<Bytes>& strips) {
  const TLibtiffMessages quiet;  // libtiff warns that 32946 is the legacy Deflate code
  TTIFFHandle t(TIFFOpen(path.c_str(), "w"));
  ASSERT_TRUE(t);
  TIFF* tif = t.get();
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, l.Width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, l.Height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, l.BitsPerSample);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, l.SamplesPerPixel);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, l.Compression);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, l.Photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, l.RowsPerStrip);
  TIFFSetField(tif, TIFFTAG_FILLORDER, l.FillOrder);
  if (l.Compression == COMPRESSION_CCITTFAX3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, l.T4Options);
  if (l.Predictor != 1) TIFFSetField(tif, TIFFTAG_PREDICTOR, l.Predictor);
  for (std::size_t i = 0; i < strips.size(); ++i) {
    ASSERT_EQ(
        TIFFWriteRawStrip(tif, static_cast<std::uint32_t>(i), const_cast<std::uint8_t*>(strips[i].data()),
                          static_cast<tmsize_t>(strips[i].size())),
        static_cast<tmsize_t>(strips[i].size()));
  }
}

/// Every strip of the first page decoded by libtiff (strips as written:
/// libtiff's chopping of large uncompressed strips is turned off).
inline std::vector<Bytes> ReadStrips(const std::string& path) {
  std::vector<Bytes> strips;
  TTIFFHandle t(TIFFOpen(path.c_str(), "rc"));
  if (!t) return strips;
  const tmsize_t size = TIFFStripSize(t.get());
  for (std::uint32_t s = 0; s < TIFFNumberOfStrips(t.get()); ++s) {
    Bytes buf(static_cast<std::size_t>(size));
    const tmsize_t n = TIFFReadEncodedStrip(t.get(), s, buf.data(), size);
    if (n < 0) return {};
    buf.resize(static_cast<std::size_t>(n));
    strips.push_back(std::move(buf));
  }
  return strips;
}

/// Deterministic pseudo-random bytes (xorshift), so failures reproduce.
inline Bytes NoiseBytes(std::size_t n, std::uint32_t seed, unsigned alphabet = 256) {
  Bytes b(n);
  std::uint32_t x = seed ? seed : 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>((x >> 8) % alphabet);
  }
  return b;
}

}  // namespace tifftest

}  // namespace ie
